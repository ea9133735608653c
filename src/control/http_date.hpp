#pragma once
// The value of the date header: the current time as an IMF-fixdate
// ("Tue, 15 Dec 2026 05:25:42 GMT").
// Thread safety: any thread; each thread keeps its own one-second cache.

#include <string_view>

namespace zelvora::control {

// Valid until the calling thread calls this function again.
std::string_view http_date_now();

}  // namespace zelvora::control
