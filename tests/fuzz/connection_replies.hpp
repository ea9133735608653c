#pragma once
// What a client may rely on in the bytes the control server sends back, for
// any request bytes at all. Checked by the connection fuzz targets and by the
// test that replays their corpora.
//  HTTP/1: whole responses one after another, each "HTTP/1.1 <status>" with
//    a known status, a content-length and exactly that many body bytes (none
//    for a 405 or 403 that answers HEAD: the next response or the end follows
//    its head), an interim 100 Continue without either, and nothing after a
//    response that says "connection: close".
//  HTTP/2: frames, the first a SETTINGS frame; every frame of a type that a
//    server sends, no larger than the default maximum frame size; response
//    header blocks that decode, with a known :status and a content-length
//    that the stream's DATA matches when it ends (a 405 or 403 whose HEADERS
//    end the stream answers HEAD and sends no DATA). The last frame may be cut
//    short (the server closes as soon as the client's end of stream arrives,
//    possibly mid-write).
// Pure functions; safe to call from any thread.

#include <string>
#include <string_view>

namespace zelvora::testing {

// "" when `replies` keeps the HTTP/1 rules above, else the first broken one.
std::string http1_replies_violation(std::string_view replies);

// "" when `replies` keeps the HTTP/2 rules above, else the first broken one.
std::string http2_replies_violation(std::string_view replies);

}  // namespace zelvora::testing
