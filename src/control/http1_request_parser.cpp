// What the HTTP/1.x parser keeps of a request.
// Thread safety: see http1_request_parser.hpp.

#include "control/http1_request_parser.hpp"

#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "control/exchange.hpp"

namespace zelvora::control {

namespace http = boost::beast::http;

namespace {

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

void Http1RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version, error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
  // What is left of the head's bound for the fields: the request line is
  // "<method> <target> HTTP/1.x\r\n", and Beast takes no other shape.
  const std::size_t line = method.size() + 1 + target.size() + std::string_view(" HTTP/1.1\r\n").size();
  header_limit(line < head_limit_ ? static_cast<std::uint32_t>(head_limit_ - line) : 0);
}

void Http1RequestParser::on_field_impl(http::field name, string_view name_string, string_view value, error_code&) {
  if (head_done_) return;  // a chunked body's trailer: it plays no part in a request here
  switch (name) {
    case http::field::host: hosts_.emplace_back(value.data(), value.size()); break;
    case http::field::content_type:
      if (!content_type_) content_type_.emplace(value.data(), value.size());
      break;
    case http::field::expect:
      if (boost::beast::iequals(value, "100-continue")) expects_continue_ = true;
      break;
    case http::field::transfer_encoding:
      ++transfer_encodings_;
      chunked_only_ = boost::beast::iequals(trim_whitespace(std::string_view(value.data(), value.size())), "chunked");
      break;
    default:
      if (is_web_page_header(std::string_view(name_string.data(), name_string.size()))) from_web_page_ = true;
      break;
  }
}

void Http1RequestParser::on_header_impl(error_code& ec) {
  head_done_ = true;
  // The one coding this server decodes is chunked, alone: a body in any
  // other coding has no length it could find, so the message is refused
  // rather than taken to have no body.
  if (transfer_encodings_ > 0 && !(transfer_encodings_ == 1 && chunked_only_)) {
    ec = http::error::bad_transfer_encoding;
  }
}

std::size_t Http1RequestParser::on_body_impl(string_view body, error_code& ec) {
  if (body_to_ != nullptr &&
      body_to_->append_body(std::string_view(body.data(), body.size())) != Exchange::BodyPiece::taken) {
    ec = http::error::body_limit;
  }
  return body.size();
}

std::size_t Http1RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

RequestHead Http1RequestParser::head() const {
  RequestHead head;
  head.method = method_;
  head.target = target_;
  head.authorities = {hosts_.data(), hosts_.size()};
  if (content_type_) head.content_type = *content_type_;
  head.from_web_page = from_web_page_;
  return head;
}

}  // namespace zelvora::control
