#pragma once
// An HTTP/1.x request parser that keeps only what the routes look at:
// method, target, the Host and first Content-Type values, whether the client
// expects a 100 Continue, whether a web-page header came, and - only when
// asked to - the body. Beast's basic_parser does the parsing; unlike Beast's
// fields container this one holds values of any length (Beast's throws on a
// single value over 64 KiB, which would escape an I/O thread).
//
// Thread safety: one parser per message, used by one connection's strand.

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "control/routes.hpp"

namespace zelvora::control {

class Http1RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  Http1RequestParser() = default;

  // From here on, body bytes are kept (start) or dropped (anything else).
  void keep_body(bool keep) noexcept { keep_body_ = keep; }
  std::string take_body() { return std::move(body_); }

  unsigned version() const noexcept { return version_; }
  bool expects_continue() const noexcept { return expects_continue_; }

  // The head as the routes see it; views into this parser. With several Host
  // headers, one that `routes` does not accept is the one reported.
  RequestHead head(const RouteTable& routes) const;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  std::vector<std::string> hosts_;
  std::optional<std::string> content_type_;
  bool from_web_page_ = false;
  bool expects_continue_ = false;
  bool keep_body_ = false;
  std::string body_;
};

}  // namespace zelvora::control
