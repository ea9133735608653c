#pragma once
// The session part of an HTTP/2 connection: nghttp2's server session, its
// callbacks and the streams. It takes the bytes the client sent and gives the
// frames to send back; it never touches the socket. Each stream is one
// request: a complete head makes its Exchange, and the connection that owns
// the session finishes it (Http2SessionHost).
//
// Thread safety: a session is used on its connection's strand only.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "control/exchange.hpp"
#include "control/http2_session_memory.hpp"
#include "control/outgoing_bytes.hpp"
#include "control/reply_body.hpp"
#include "control/routes.hpp"
#include "control/server_context.hpp"

namespace zelvora::control {

// What a session asks of the connection that owns it.
class Http2SessionHost {
 public:
  // Finishes the request of `stream_id`: its reply goes to
  // Http2Session::submit_reply, at once or once the hub call is done.
  virtual void finish(std::int32_t stream_id, Exchange& exchange) = 0;

 protected:
  virtual ~Http2SessionHost() = default;
};

// One request on one stream.
struct Http2Stream {
  std::int32_t id = 0;
  std::chrono::steady_clock::time_point begun;  // its HEADERS began
  // The head as it comes; the exchange decides from it once it is complete,
  // and these are let go.
  std::string method;
  std::string path;
  boost::container::small_vector<std::string, 2> authorities;  // :authority and the first host; inline
  bool host_seen = false;
  std::optional<std::string> content_type;
  bool from_web_page = false;
  std::size_t header_list_bytes = 0;  // name + value + 32 per field, as the advertised bound counts
  std::optional<Exchange> exchange;   // its destruction cancels a start whose client has gone
  bool finished = false;
  std::size_t body_held = 0;  // body bytes the exchange holds
  // The reply being sent, and how much of its body has gone out.
  ReplyBody reply_body;
  std::size_t reply_sent = 0;
};

class Http2Session {
 public:
  // `caller` (not null) is the connection's, shared by every stream;
  // `spares` (its event loop's) outlives the session.
  Http2Session(ServerContext& context, Http2SessionHost& host, std::shared_ptr<ConnectionCaller> caller,
               Http2SpareBlocks& spares)
      : context_(context), host_(host), memory_(spares), connection_{0, std::move(caller), "HTTP/2"} {}
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Makes the nghttp2 session and queues the server's SETTINGS. False when
  // the session cannot be made.
  bool start();
  // Takes bytes the client sent. False on a fatal error: the session may
  // have queued a GOAWAY, which send() still gives before the end.
  bool receive(std::span<const std::uint8_t> bytes);
  // Appends frames to `out` until it holds at least `limit` bytes or nothing
  // is left to send. A shared reply body goes in without a copy. False on a
  // fatal error.
  bool send(OutgoingBytes& out, std::size_t limit);
  // Whether either side may still have something to say.
  bool wants_io() const;
  // For a connection that has gone quiet: gives back the frame buffer's
  // memory, unless the last send() left part of a frame in it, and the
  // stream table's while no stream is in it, and then the server's own
  // (empty) stream map.
  void release_idle_memory() noexcept {
    if (send_drained_) memory_.release_frame_buffer();
    memory_.release_empty_table();
    if (!has_streams()) streams_.reset();
  }
  // Queues the reply of `stream_id`; dropped when the stream has closed.
  void submit_reply(std::int32_t stream_id, Reply reply);
  // When the oldest request still arriving began; nullopt when none is.
  std::optional<std::chrono::steady_clock::time_point> oldest_arriving_request() const;
  // Resets (CANCEL) every stream whose request began before `cutoff` and
  // has still not arrived whole.
  void reset_requests_begun_before(std::chrono::steady_clock::time_point cutoff);
  bool has_streams() const noexcept { return streams_ && !streams_->empty(); }

  // The connection has ended: every stream goes (and its start is cancelled).
  void drop_streams() {
    streams_.reset();
    held_ = 0;
  }

  // -- called by the nghttp2 callbacks --
  void on_begin_request(std::int32_t stream_id);
  void on_header(std::int32_t stream_id, std::string_view name, std::string_view value);
  void on_headers_complete(std::int32_t stream_id, bool end_stream);
  void on_data(std::int32_t stream_id, std::string_view data);
  void on_end_stream(std::int32_t stream_id);
  void on_stream_close(std::int32_t stream_id);
  void on_reset_sent(std::uint32_t reset_code);
  ssize_t read_reply(std::int32_t stream_id, std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags);
  // A DATA frame of a shared body, which read_reply left uncopied: its
  // header and the next `length` bytes of the body go to the write.
  int send_shared_reply(std::int32_t stream_id, const std::uint8_t* frame_head, std::size_t length);

 private:
  Http2Stream* find_stream(std::int32_t stream_id) {
    if (!streams_) return nullptr;
    const auto found = streams_->find(stream_id);
    return found == streams_->end() ? nullptr : &found->second;
  }
  bool send_frames(OutgoingBytes& out, std::size_t limit);
  void finish(Http2Stream& stream);
  // Resets a stream that this connection, or the bodies all connections
  // are receiving, have no room for (REFUSED_STREAM: the client may send it
  // again) and lets go of what it held.
  void refuse(Http2Stream& stream);
  // Lets go of a stream's body and unsent reply bytes.
  void release(Http2Stream& stream);

  ServerContext& context_;
  Http2SessionHost& host_;
  Http2SessionMemory memory_;  // outlives session_, which the destructor deletes
  nghttp2_session* session_ = nullptr;
  bool send_drained_ = true;  // the last send() took every byte nghttp2 had serialised
  // Nodes never move: a stream stays where it is. Made with the first
  // stream, let go once the connection is quiet.
  using StreamMap = std::unordered_map<std::int32_t, Http2Stream>;
  std::unique_ptr<StreamMap> streams_;
  ConnectionState connection_;           // its starts and its caller
  std::size_t held_ = 0;                 // request bodies and unsent reply bytes of all streams
  OutgoingBytes* sending_to_ = nullptr;  // during send(): where the frames go
  unsigned protocol_error_resets_ = 0;
  bool goaway_due_ = false;
};

}  // namespace zelvora::control
