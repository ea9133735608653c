// whoami: who the service takes this caller for, from the "caller" object
// of its status reply, and whether its policy lets that caller start and
// stop the program.

#include <boost/json.hpp>

#include "ctl/commands.hpp"
#include "ctl/service_call.hpp"

namespace zelvora::ctl {
namespace {

namespace json = boost::json;

// An absent key and a value of another type both come back as nullptr, so callers cannot tell them
// apart. The pointer refers into `object` and lasts no longer than it does.
const json::string* string_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr ? value->if_string() : nullptr;
}

}  // namespace

// Sets `problem` only when it returns nullopt. The three members checked first are required
// whether or not the caller is known; "account" and "unknown_reason" may be missing.
std::optional<std::string> describe_status_caller(std::string_view caller_json, std::string& problem) {
  json::error_code ec;
  const json::value parsed = json::parse(caller_json, ec);
  // Text that does not parse and JSON that is not an object both leave `caller` null. The three
  // lookups then stay null too, and the one check below refuses them all.
  const json::object* caller = ec ? nullptr : parsed.if_object();
  const json::value* known = caller != nullptr ? caller->if_contains("known") : nullptr;
  const json::value* may_control = caller != nullptr ? caller->if_contains("may_control") : nullptr;
  const json::string* policy = caller != nullptr ? string_member(*caller, "policy") : nullptr;
  // `policy` can be non-null only when `caller` is, so past this check the code dereferences
  // `caller` without testing it again.
  if (known == nullptr || !known->is_bool() || may_control == nullptr || !may_control->is_bool() || policy == nullptr) {
    problem = "the caller object lacks \"known\", \"may_control\" or \"policy\"";
    return std::nullopt;
  }
  std::string text;
  if (known->as_bool()) {
    std::string who;
    // A numeric uid wins over a SID; a uid of any other type falls through to the SID. With uid
    // 1000 and account "ann" the text reads "uid 1000 (ann)".
    if (const json::value* uid = caller->if_contains("uid"); uid != nullptr && uid->is_number()) {
      who = "uid " + json::serialize(*uid);
    } else if (const json::string* sid = string_member(*caller, "sid")) {
      who = std::string(sid->c_str());
    } else {
      problem = "the caller object names neither a uid nor a SID";
      return std::nullopt;
    }
    if (const json::string* account = string_member(*caller, "account")) who += " (" + std::string(*account) + ")";
    text = "The service takes you for " + who + ".\n";
  } else {
    const json::string* reason = string_member(*caller, "unknown_reason");
    text = "The service could not tell who you are: " + (reason != nullptr ? std::string(*reason) : "no reason given") +
           ".\n";
  }
  text += may_control->as_bool() ? "You may start and stop the program" : "You may not start or stop the program";
  text += " (allowed: " + std::string(*policy) + ").\n";
  return text;
}

int run_whoami(const Invocation& invocation, Terminal& terminal) {
  auto status = call_service(invocation, "GET", "/status");
  if (auto* error = std::get_if<CommandError>(&status)) return report_error(invocation, terminal, *error);
  const std::string& body = std::get<std::string>(status);
  json::error_code ec;
  const json::value parsed = json::parse(body, ec);
  const json::object* reply = ec ? nullptr : parsed.if_object();
  const json::value* caller = reply != nullptr ? reply->if_contains("caller") : nullptr;
  const std::string where = invocation.address.text();
  // A body that is not a JSON object, a reply without "caller" and a null "caller" all end here.
  if (caller == nullptr || caller->is_null()) {
    return report_error(invocation, terminal,
                        {EXIT_UNEXPECTED_REPLY, "the service at " + where + " does not say who it takes callers for"});
  }
  std::string problem;
  const std::string caller_text = json::serialize(*caller);
  // Runs before the output form is chosen, so a malformed caller object is refused in JSON mode as
  // well.
  const std::optional<std::string> described = describe_status_caller(caller_text, problem);
  if (!described) {
    return report_error(invocation, terminal,
                        {EXIT_UNEXPECTED_REPLY, "unexpected reply from " + where + " to GET /status: " + problem});
  }
  if (invocation.json) {
    // The service's own object, unchanged, inside the result.
    std::string result = result_object(invocation).text();
    // Goes in before the last character, so {"a":1} becomes {"a":1,"caller":{...}}. This relies on
    // the result text ending in its closing brace and already holding a member, because of the
    // leading comma.
    result.insert(result.size() - 1, ",\"caller\":" + caller_text);
    terminal.out << result << '\n';
  } else {
    terminal.out << *described;
  }
  return EXIT_OK;
}

}  // namespace zelvora::ctl
