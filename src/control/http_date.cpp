// The date header value, formatted at most once per second per thread.
// Thread safety: the cache is thread_local.

#include "control/http_date.hpp"

#include <chrono>
#include <cstdio>

namespace zelvora::control {

// Takes the clock in whole seconds and rewrites this thread's text only when that second differs
// from the last one formatted; otherwise the stored text is returned as it stands.
std::string_view http_date_now() {
  using namespace std::chrono;
  // Sunday comes first because c_encoding() counts from Sunday as 0.
  static constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local sys_seconds cached_second{};
  thread_local char text[40];
  thread_local std::size_t length = 0;

  const sys_seconds now = floor<seconds>(system_clock::now());
  // A zero length means no usable text yet, whatever cached_second holds.
  if (length == 0 || now != cached_second) {
    const sys_days day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    // Months count from 1, so December, 12, reads entry 11. A four-digit year gives 29 characters,
    // within the 40.
    const int written =
        std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", WEEKDAYS[weekday{day}.c_encoding()],
                      static_cast<unsigned>(date.day()), MONTHS[static_cast<unsigned>(date.month()) - 1],
                      static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                      static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    // A failed format stores 0, so the next call tries again.
    length = written > 0 ? static_cast<std::size_t>(written) : 0;
    cached_second = now;
  }
  return {text, length};
}

}  // namespace zelvora::control
