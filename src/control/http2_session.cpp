// The HTTP/2 session part: nghttp2's callbacks, as free functions that find
// their session in user_data, and the streams they fill.
//
// A complete head makes the stream's Exchange. A body no route reads is
// dropped as it comes, and every request is answered once its stream has
// ended: some clients (curl) never finish a stream whose reply came while
// they were still sending.
//
// Thread safety: see http2_session.hpp.

#include "control/http2_session.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "control/reply_fields.hpp"

namespace zelvora::control {
namespace {

constexpr std::uint32_t INITIAL_WINDOW = 1'048'576;
constexpr std::uint32_t MAX_FRAME = 16'384;
constexpr std::uint32_t MAX_HEADER_LIST = 16'777'216;
// Streams a client may have open at once; more are refused by nghttp2.
constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 100;
// Every frame begins with a header of this size.
constexpr std::size_t FRAME_HEADER_BYTES = 9;
// What each field adds to a header list's size besides its name and value.
constexpr std::size_t HEADER_FIELD_OVERHEAD = 32;
// Streams the server may reset for a client's protocol errors before it
// ends the connection with GOAWAY.
constexpr unsigned MAX_PROTOCOL_ERROR_RESETS = 1'024;

Http2Session& session_of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

bool is_request_headers(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (is_request_headers(frame)) session_of(user_data).on_begin_request(frame->hd.stream_id);
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
  if (!is_request_headers(frame)) return 0;
  session_of(user_data).on_header(frame->hd.stream_id,
                                  std::string_view(reinterpret_cast<const char*>(name), name_length),
                                  std::string_view(reinterpret_cast<const char*>(value), value_length));
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Http2Session& session = session_of(user_data);
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        session.on_headers_complete(frame->hd.stream_id, end_stream);
      } else if (end_stream) {
        session.on_end_stream(frame->hd.stream_id);  // trailers end the body
      }
      break;
    case NGHTTP2_DATA:
      if (end_stream) session.on_end_stream(frame->hd.stream_id);
      break;
    default: break;
  }
  return 0;
}

int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t length, void* user_data) {
  session_of(user_data).on_data(stream_id, std::string_view(reinterpret_cast<const char*>(data), length));
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  session_of(user_data).on_stream_close(stream_id);
  return 0;
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type == NGHTTP2_RST_STREAM) session_of(user_data).on_reset_sent(frame->rst_stream.error_code);
  return 0;
}

ssize_t provide_reply_bytes(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
  return session_of(user_data).read_reply(stream_id, buf, length, data_flags);
}

int send_shared_reply(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frame_head, std::size_t length,
                      nghttp2_data_source*, void* user_data) {
  return session_of(user_data).send_shared_reply(frame->hd.stream_id, frame_head, length);
}

// The callbacks are the same for every session.
struct Callbacks {
  Callbacks() {
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, send_shared_reply);
  }
  ~Callbacks() { nghttp2_session_callbacks_del(callbacks); }
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;
  nghttp2_session_callbacks* callbacks = nullptr;
};

struct Options {
  Options() {
    nghttp2_option_new(&option);
    // A server session otherwise keeps every closed stream (for priorities,
    // which this server does not use) as long as the connection lives: a few
    // hundred bytes per request, and per client reset, without bound.
    nghttp2_option_set_no_closed_streams(option, 1);
    // Reply headers are not kept for the client to refer to: a connection
    // keeps no copies of them (a few hundred bytes), at the cost of a few
    // dozen bytes on the wire per reply.
    nghttp2_option_set_max_deflate_dynamic_table_size(option, 0);
#ifdef ZELVORA_HAVE_NGHTTP2_STREAM_RESET_RATE_LIMIT
    // Rapid reset: at most a burst of 1000 client resets, then 33 per second.
    nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33);
#endif
#ifdef ZELVORA_HAVE_NGHTTP2_MAX_CONTINUATIONS
    // CONTINUATION flood: at most 8 CONTINUATION frames per header block.
    nghttp2_option_set_max_continuations(option, 8);
#endif
  }
  ~Options() { nghttp2_option_del(option); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  nghttp2_option* option = nullptr;
};

nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Http2Session::~Http2Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool Http2Session::start() {
  static const Callbacks CALLBACKS;  // immutable after construction; shared by all sessions
  static const Options OPTIONS;
  memory_.begin_session();
  nghttp2_mem hooks = memory_.hooks();
  const int made = nghttp2_session_server_new3(&session_, CALLBACKS.callbacks, this, OPTIONS.option, &hooks);
  memory_.end_session();
  if (made != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, INITIAL_WINDOW},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, MAX_FRAME},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(INITIAL_WINDOW));
  return true;
}

bool Http2Session::receive(std::span<const std::uint8_t> bytes) {
  // On a fatal error nghttp2 has queued a GOAWAY where one is due.
  return nghttp2_session_mem_recv(session_, bytes.data(), bytes.size()) >= 0;
}

bool Http2Session::send(OutgoingBytes& out, std::size_t limit) {
  sending_to_ = &out;
  const bool sent = send_frames(out, limit);
  sending_to_ = nullptr;
  return sent;
}

bool Http2Session::send_frames(OutgoingBytes& out, std::size_t limit) {
  while (out.size() < limit) {
    if (goaway_due_) {
      // Checked between frames, so no reset beyond the limit goes out first.
      goaway_due_ = false;
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    const std::uint8_t* data = nullptr;
    const auto bytes = nghttp2_session_mem_send(session_, &data);
    send_drained_ = bytes == 0;
    if (bytes < 0) return false;
    if (bytes == 0) break;
    out.append_copy(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(bytes)));
  }
  return true;
}

bool Http2Session::wants_io() const {
  return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
}

void Http2Session::on_begin_request(std::int32_t stream_id) {
  if (!streams_) streams_ = std::make_unique<StreamMap>();
  streams_->erase(stream_id);
  Http2Stream& stream = streams_->try_emplace(stream_id).first->second;
  stream.id = stream_id;
  stream.begun = std::chrono::steady_clock::now();
}

void Http2Session::on_header(std::int32_t stream_id, std::string_view name, std::string_view value) {
  Http2Stream* stream = find_stream(stream_id);
  if (stream == nullptr) return;
  // Past the advertised bound nothing more is kept; the request gets a 431.
  stream->header_list_bytes += name.size() + value.size() + HEADER_FIELD_OVERHEAD;
  if (stream->header_list_bytes > MAX_HEADER_LIST) return;
  if (name == ":method") {
    stream->method = value;
  } else if (name == ":path") {
    stream->path = value;
  } else if (name == ":authority") {
    stream->authorities.emplace_back(value);
  } else if (name == "host") {
    if (!stream->host_seen) stream->authorities.emplace_back(value);
    stream->host_seen = true;
  } else if (name == "content-type") {
    if (!stream->content_type) stream->content_type = std::string(value);
  } else if (is_web_page_header(name)) {
    stream->from_web_page = true;
  }
}

void Http2Session::on_headers_complete(std::int32_t stream_id, bool end_stream) {
  Http2Stream* stream = find_stream(stream_id);
  if (stream == nullptr) return;
  if (stream->header_list_bytes > MAX_HEADER_LIST) {
    stream->exchange.emplace(context_, stream->method,
                             Reply{431, TEXT_PLAIN_UTF8, std::string(HEADER_FIELDS_TOO_LARGE_TEXT)});
  } else {
    RequestHead head;
    head.method = stream->method;
    head.target = stream->path;
    head.authorities = {stream->authorities.data(), stream->authorities.size()};
    if (stream->content_type) head.content_type = *stream->content_type;
    head.from_web_page = stream->from_web_page;
    stream->exchange.emplace(context_, head, connection_);
  }
  std::string().swap(stream->method);
  std::string().swap(stream->path);
  decltype(stream->authorities)().swap(stream->authorities);
  stream->content_type.reset();
  if (end_stream) finish(*stream);
}

void Http2Session::on_data(std::int32_t stream_id, std::string_view data) {
  Http2Stream* stream = find_stream(stream_id);
  if (stream == nullptr || stream->finished || !stream->exchange || !stream->exchange->reads_body()) return;
  if (held_ + data.size() > context_.limits().http2_buffered_bytes) return refuse(*stream);
  switch (stream->exchange->append_body(data)) {
    case Exchange::BodyPiece::taken:
      stream->body_held += data.size();
      held_ += data.size();
      break;
    case Exchange::BodyPiece::dropped:
      // Past the body's bound the rest is dropped as it comes; the refusal
      // goes out when the stream ends.
      held_ -= stream->body_held;
      stream->body_held = 0;
      break;
    case Exchange::BodyPiece::refused: refuse(*stream); break;  // no room among all connections' bodies
  }
}

std::optional<std::chrono::steady_clock::time_point> Http2Session::oldest_arriving_request() const {
  std::optional<std::chrono::steady_clock::time_point> oldest;
  if (!streams_) return oldest;
  for (const auto& [id, stream] : *streams_) {
    if (!stream.finished && (!oldest || stream.begun < *oldest)) oldest = stream.begun;
  }
  return oldest;
}

void Http2Session::reset_requests_begun_before(std::chrono::steady_clock::time_point cutoff) {
  if (!streams_) return;
  for (auto& [id, stream] : *streams_) {
    if (stream.finished || stream.begun >= cutoff) continue;
    stream.finished = true;
    release(stream);
    stream.exchange.reset();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
}

void Http2Session::on_stream_close(std::int32_t stream_id) {
  if (Http2Stream* stream = find_stream(stream_id)) release(*stream);
  if (streams_) streams_->erase(stream_id);
}

void Http2Session::release(Http2Stream& stream) {
  held_ -= stream.body_held + (stream.reply_body.size() - stream.reply_sent);
  stream.body_held = 0;
  stream.reply_body = ReplyBody();
  stream.reply_sent = 0;
}

void Http2Session::refuse(Http2Stream& stream) {
  stream.finished = true;
  release(stream);
  stream.exchange.reset();
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM);
}

void Http2Session::on_end_stream(std::int32_t stream_id) {
  Http2Stream* stream = find_stream(stream_id);
  if (stream != nullptr && stream->exchange && !stream->finished) finish(*stream);
}

void Http2Session::on_reset_sent(std::uint32_t reset_code) {
  if (reset_code == NGHTTP2_NO_ERROR || reset_code == NGHTTP2_CANCEL) return;
  if (++protocol_error_resets_ == MAX_PROTOCOL_ERROR_RESETS) goaway_due_ = true;
}

void Http2Session::finish(Http2Stream& stream) {
  // The body goes to the decoder now; the reply will need room of its own.
  held_ -= stream.body_held;
  stream.body_held = 0;
  if (held_ >= context_.limits().http2_buffered_bytes) return refuse(stream);
  stream.finished = true;
  host_.finish(stream.id, *stream.exchange);
}

void Http2Session::submit_reply(std::int32_t stream_id, Reply reply) {
  Http2Stream* stream = find_stream(stream_id);
  if (stream == nullptr || session_ == nullptr) return;  // the stream or the connection closed meanwhile
  const ReplyFields fields(reply);
  std::array<nghttp2_nv, 1 + MAX_REPLY_FIELDS> headers{};
  std::size_t count = 0;
  headers[count++] = header(":status", fields.status());
  for (const ReplyField& field : fields.fields()) headers[count++] = header(field.name, field.value);

  if (reply.head_only) {
    nghttp2_submit_response(session_, stream_id, headers.data(), count, nullptr);  // END_STREAM on the HEADERS
    return;
  }
  stream->reply_body = std::move(reply.body);
  stream->reply_sent = 0;
  held_ += stream->reply_body.size();
  nghttp2_data_provider provider{};
  provider.read_callback = provide_reply_bytes;
  nghttp2_submit_response(session_, stream_id, headers.data(), count, &provider);
}

ssize_t Http2Session::read_reply(std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* data_flags) {
  Http2Stream* stream = find_stream(stream_id);
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::string_view rest = stream->reply_body.view().substr(stream->reply_sent);
  const std::size_t count = std::min(length, rest.size());
  if (count == rest.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  if (stream->reply_body.shared()) {
    // Not copied into the frame: send_shared_reply hands it to the write.
    *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(count);
  }
  std::memcpy(buf, rest.data(), count);
  stream->reply_sent += count;
  held_ -= count;
  return static_cast<ssize_t>(count);
}

int Http2Session::send_shared_reply(std::int32_t stream_id, const std::uint8_t* frame_head, std::size_t length) {
  Http2Stream* stream = find_stream(stream_id);
  if (stream == nullptr || sending_to_ == nullptr) return NGHTTP2_ERR_CALLBACK_FAILURE;
  // No padding is ever chosen (no padding callback), so the frame is its
  // header and its data.
  sending_to_->append_copy(std::string_view(reinterpret_cast<const char*>(frame_head), FRAME_HEADER_BYTES));
  sending_to_->append_shared(stream->reply_body.shared(), stream->reply_body.view().substr(stream->reply_sent, length));
  stream->reply_sent += length;
  held_ -= length;
  return 0;
}

}  // namespace zelvora::control
