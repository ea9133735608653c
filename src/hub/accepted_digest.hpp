#pragma once
// The one SHA-256 digest the service launches: 64 lower-case hexadecimal
// characters, fixed when the service is built. Also the body of the ping reply.

#include <string_view>

namespace zelvora {

extern const std::string_view accepted_digest;

}  // namespace zelvora
