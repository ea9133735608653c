#pragma once
// Properties every start body outcome must have, checked by the fuzz
// targets and by the test that replays their corpus:
//  - an error text ends in " at line L column C" naming a position inside
//    the body;
//  - decoded fields, written back as a JSON object and as a JSON array,
//    decode to the same fields.
// Pure functions; safe to call from any thread.

#include <string>
#include <string_view>

namespace zelvora::testing {

// Decodes `body` and returns a description of the first broken property,
// or the empty string when all hold.
std::string start_body_property_violation(std::string_view body);

}  // namespace zelvora::testing
