# Writes the translation unit that defines accepted_digest.
# Inputs: OUTPUT, TEXT_OUTPUT (the digest alone, one line), and either DIGEST
# or PROGRAM (a file whose SHA-256 is taken).
if(NOT DEFINED DIGEST)
  file(SHA256 "${PROGRAM}" DIGEST)
endif()
file(WRITE "${OUTPUT}" "// Generated at build time. Do not edit.
#include \"hub/accepted_digest.hpp\"

namespace zelvora {
const std::string_view accepted_digest = \"${DIGEST}\";
}  // namespace zelvora
")
file(WRITE "${TEXT_OUTPUT}" "${DIGEST}\n")
