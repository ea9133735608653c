#pragma once
// The lines of a logs reply, and the lines that are new since the previous
// reply.
//
// The reply holds the service's newest 100 entries, oldest first, each a
// captured line followed by "\n", joined with "\n": every line shows followed
// by an empty line ("a\n\nb\n"). It carries no sequence numbers, so what is
// new is found by comparing replies (see new_lines_start).
// Thread safety: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora::ctl {

// The captured lines of a logs reply body; nullopt when the body is not in
// the form above (an entry without its "\n", or entries not separated by one).
std::optional<std::vector<std::string>> split_log_body(std::string_view body);

// Where the new lines of `current` begin, given the reply before it and the
// number of entries the log holds at most:
// - while the log has not filled, it only grows: `current` begins with all
//   of `previous`, and what follows is new. If it does not, the log started
//   over (the service restarted) and every line of `current` is new.
// - once it has filled, it drops its oldest line for each new one: the new
//   lines follow the longest run of lines that ends `previous` and begins
//   `current`. New lines that repeat the ones they push out cannot be told
//   from a log that did not change; when more lines arrived than the log
//   holds, nothing overlaps and the lines in between are lost.
std::size_t new_lines_start(const std::vector<std::string>& previous, const std::vector<std::string>& current,
                            std::size_t capacity);

}  // namespace zelvora::ctl
