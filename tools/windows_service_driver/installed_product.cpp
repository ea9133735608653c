// The version resource of a file and the products of an upgrade code.
// Thread safety: single-threaded, like the driver.

#include "installed_product.hpp"

#include <windows.h>
#include <msi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zelvora::driver {
namespace {

// Reads version details through the Windows version and MSI calls and prints them.
// print_file_version loads a file's whole version block, then looks up the numeric version and the
// strings inside it. print_products gathers the product codes first and asks for each version
// afterwards. A failure that ends either command goes through fail, whose result is the return
// value.
constexpr int OK = 0;
constexpr int FAILED = 1;

// The error is a parameter because the MSI calls return theirs, while the version calls leave it
// in GetLastError.
int fail(const char* call, DWORD error) {
  std::printf("failed=%s\nerror=%lu\n", call, static_cast<unsigned long>(error));
  return FAILED;
}

void print_string(const std::vector<unsigned char>& block, const char* key, const wchar_t* name) {
  // The resource's strings are read in US English, Unicode (040904B0).
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  // A string the resource lacks prints no line and is not a failure. The value points into the
  // block, so there is nothing to free.
  if (::VerQueryValueW(block.data(), query.c_str(), &value, &length) && length > 0) {
    std::printf("%s=%ls\n", key, static_cast<const wchar_t*>(value));
  }
}

}  // namespace

int print_file_version(const wchar_t* path) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) return fail("GetFileVersionInfoSizeW", ::GetLastError());
  std::vector<unsigned char> block(size);
  if (!::GetFileVersionInfoW(path, 0, size, block.data())) return fail("GetFileVersionInfoW", ::GetLastError());
  void* fixed = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), L"\\", &fixed, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    return fail("VerQueryValueW", ::GetLastError());
  }
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  // Each 32-bit half holds two parts, high word first: 0x00020005 in dwFileVersionMS prints as
  // 2.5.
  std::printf("file_version=%lu.%lu.%lu.%lu\n", static_cast<unsigned long>(HIWORD(info->dwFileVersionMS)),
              static_cast<unsigned long>(LOWORD(info->dwFileVersionMS)),
              static_cast<unsigned long>(HIWORD(info->dwFileVersionLS)),
              static_cast<unsigned long>(LOWORD(info->dwFileVersionLS)));
  print_string(block, "product_name", L"ProductName");
  print_string(block, "file_description", L"FileDescription");
  print_string(block, "product_version", L"ProductVersion");
  return OK;
}

int print_products(const wchar_t* upgrade_code) {
  std::vector<std::wstring> products;
  for (DWORD index = 0;; ++index) {
    // A product code takes 38 characters with its braces, plus the terminating null.
    wchar_t product[39] = {};
    const UINT result = ::MsiEnumRelatedProductsW(upgrade_code, 0, index, product);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS) return fail("MsiEnumRelatedProductsW", result);
    products.emplace_back(product);
  }
  // The count comes before the entries, so the enumeration must be complete by now; if it fails
  // midway, no partial list is printed.
  std::printf("products=%zu\n", products.size());
  for (std::size_t n = 0; n < products.size(); ++n) {
    wchar_t version[64] = {};
    // Goes in as the buffer size in characters and is overwritten by the call, so it is set anew
    // for each product.
    DWORD length = static_cast<DWORD>(std::size(version));
    const UINT result = ::MsiGetProductInfoW(products[n].c_str(), INSTALLPROPERTY_VERSIONSTRING, version, &length);
    std::printf("product.%zu=%ls\nversion.%zu=%ls\n", n, products[n].c_str(), n,
                result == ERROR_SUCCESS ? version : L"?");
  }
  return OK;
}

}  // namespace zelvora::driver
