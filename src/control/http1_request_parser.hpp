#pragma once
// An HTTP/1.x request parser that keeps only what the routes look at:
// method, target, the Host and first Content-Type values, whether the client
// expects a 100 Continue and whether a web-page header came; body bytes go
// to the exchange that reads them, if any, and are dropped otherwise. A
// Transfer-Encoding other than chunked alone fails the head (400); a chunked
// body's trailer fields are ignored.
// Beast's basic_parser does the parsing; unlike Beast's fields container this
// one holds values of any length (Beast's throws on a single value over
// 64 KiB, which would escape an I/O thread).
//
// Thread safety: one parser per message, used by one connection's strand.

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/container/small_vector.hpp>

#include "control/request_head.hpp"

namespace zelvora::control {

class Exchange;

class Http1RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // A head, request line and blank line included, of more than
  // `head_limit` bytes fails with http::error::header_limit. (Beast's own
  // limit bounds the request line and the fields each on their own.)
  explicit Http1RequestParser(std::uint32_t head_limit) : head_limit_(head_limit) { header_limit(head_limit); }

  // From here on, body bytes go to `exchange` (nullptr: they are dropped).
  // When it takes no more, the read fails with http::error::body_limit.
  void body_to(Exchange* exchange) noexcept { body_to_ = exchange; }

  unsigned version() const noexcept { return version_; }
  bool expects_continue() const noexcept { return expects_continue_; }

  // The head as the routes see it; views into this parser.
  RequestHead head() const;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value, error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  std::uint32_t head_limit_;
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  boost::container::small_vector<std::string, 1> hosts_;  // inline: one Host, no allocation
  std::optional<std::string> content_type_;
  bool from_web_page_ = false;
  bool expects_continue_ = false;
  unsigned transfer_encodings_ = 0;  // Transfer-Encoding fields
  bool chunked_only_ = false;        // the last one says "chunked" and nothing else
  bool head_done_ = false;
  Exchange* body_to_ = nullptr;
};

}  // namespace zelvora::control
