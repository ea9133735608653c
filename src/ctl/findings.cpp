// The reasons for a refusal that the caller's side can see, in the order a
// person would fix them.

#include "ctl/findings.hpp"

namespace zelvora::ctl {
namespace {

using platform::LocationCheck;

// Turns a verdict into one finding. The caller leaves out trusted locations, so the trusted case
// merely falls through to the empty Finding at the end. Only the changeable_by_others case fills
// in details.
Finding location_finding(const LocationCheck& location, std::string_view path) {
  switch (location.verdict) {
    case LocationCheck::Verdict::trusted: break;
    case LocationCheck::Verdict::not_a_local_file:
      return {"not_local",
              std::string(path) +
                  " is not a file in a folder on a local drive (network, device or "
                  "deleted file)",
              {}};
    case LocationCheck::Verdict::changed_while_checked:
      return {"moved", std::string(path) + " was moved or replaced while it was checked", {}};
    case LocationCheck::Verdict::folder_not_listable:
      return {"folder_not_listable",
              "the folder " + location.untrusted_path +
                  " cannot be listed here, so what lies beside the file is unknown; the service launches a file "
                  "only when nothing beside it can be changed by others",
              {}};
    case LocationCheck::Verdict::changeable_by_others: {
      // The part is tested before the paths are compared, because an entry beside the file also
      // has a path that differs from file_path and would otherwise be called a folder. With
      // file_path /opt/a/tool, an untrusted_path of /opt/a reads "the folder /opt/a", and one
      // equal to file_path reads "the file /opt/a/tool".
      const bool beside = location.untrusted_part == LocationCheck::Part::beside_file;
      const bool the_file = !beside && location.untrusted_path == location.file_path;
      std::vector<std::string> who;
      for (const platform::Changer& changer : location.changers) who.push_back(platform::describe_changer(changer));
      const char* what = beside ? "the entry beside the file " : the_file ? "the file " : "the folder ";
      Finding finding{"changeable",
                      what + location.untrusted_path + " can be changed by " +
                          platform::describe_changers(location.changers) +
                          "; the service launches only a file that it, every folder above it and everything "
                          "beside it can be changed by administrators and the service's account alone",
                      {}};
      // The changers go in as separate strings too, so that a reader of the JSON need not take the
      // sentence apart.
      finding.details.add_string("path", location.untrusted_path).add_strings("changeable_by", who);
      return finding;
    }
  }
  return {};
}

}  // namespace

// Keeps the order of the findings. One without details still gets an empty "details" object, so
// the three members are present in each.
std::vector<JsonObject> finding_objects(const std::vector<Finding>& findings) {
  std::vector<JsonObject> objects;
  objects.reserve(findings.size());
  for (const Finding& finding : findings) {
    objects.push_back(JsonObject{}
                          .add_string("kind", finding.kind)
                          .add_string("text", finding.text)
                          .add_object("details", finding.details));
  }
  return objects;
}

// A file that is missing, cannot be opened or is not regular gives exactly one reason and ends
// there, since the later checks need a regular file. For a regular file the location and the
// digest are judged independently: one in a changeable folder with the wrong content gives
// "changeable", then "digest_differs".
std::vector<Finding> find_refusal_reasons(const FileFacts& facts, std::string_view path, std::string_view accepted) {
  const std::string file(path);
  switch (facts.state) {
    case FileFacts::State::missing: return {{"missing", "no such file: " + file, {}}};
    case FileFacts::State::cannot_open: return {{"cannot_open", "cannot open " + file + ": " + facts.problem, {}}};
    case FileFacts::State::not_regular:
      return {{"not_regular", file + " is " + facts.problem + ", not a regular file", {}}};
    case FileFacts::State::regular: break;
  }
  std::vector<Finding> findings;
  if (facts.location && !facts.location->trusted()) findings.push_back(location_finding(*facts.location, path));
  // An absent digest is tested first, as the comparison below dereferences it. That comparison is
  // of text, so `accepted` has to be lower-case hex like the output of sha256_hex; the same digest
  // in capitals would count as different.
  if (!facts.sha256) {
    findings.push_back(
        {"cannot_read", "its SHA-256 is unknown: " + file + " cannot be read here: " + facts.read_problem, {}});
  } else if (*facts.sha256 != accepted) {
    Finding finding{
        "digest_differs", "its SHA-256 is " + *facts.sha256 + "; the service accepts " + std::string(accepted), {}};
    finding.details.add_string("sha256", *facts.sha256).add_string("accepted", accepted);
    findings.push_back(std::move(finding));
  }
  return findings;
}

}  // namespace zelvora::ctl
