#pragma once
// What the package tests read about an installed product: the version
// resource of a file and the installed products of an upgrade code. Each
// prints "key=value" lines on standard output and returns the driver's exit
// status (0 success, 1 failure with "error=<code>").
// Thread safety: single-threaded, like the driver.

namespace zelvora::driver {

// VERSIONINFO of `path`: file_version (the fixed part, a.b.c.d),
// product_name, file_description and product_version (the English strings).
int print_file_version(const wchar_t* path);

// The installed products sharing `upgrade_code` ({GUID}): products=<count>,
// then product.<n>=<product code> and version.<n>=<its version>.
int print_products(const wchar_t* upgrade_code);

}  // namespace zelvora::driver
