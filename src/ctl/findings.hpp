#pragma once
// Why the service would refuse a file, as far as the caller's side can tell:
// from what inspect_file found and the digest the service accepts.
// Thread safety: pure functions (describing who can change a folder may look
// account names up).

#include <string>
#include <string_view>
#include <vector>

#include "ctl/json_object.hpp"
#include "ctl/local_system.hpp"

namespace zelvora::ctl {

struct Finding {
  // missing, cannot_open, not_regular, not_local, moved, changeable,
  // digest_differs, cannot_read
  std::string kind;
  std::string text;  // one sentence for a person
  JsonObject details;
};

// Every reason found, most basic first; empty when the file would pass here.
// A file this side cannot read gives "cannot_read": its digest is unknown.
std::vector<Finding> find_refusal_reasons(const FileFacts& facts, std::string_view path, std::string_view accepted);

// Each as {"kind": ..., "text": ..., "details": {...}}.
std::vector<JsonObject> finding_objects(const std::vector<Finding>& findings);

}  // namespace zelvora::ctl
