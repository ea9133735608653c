// The HTTP/1.1 exchange over Boost.Beast: resolve, connect, write, read, each
// step started from the one before on a private io_context, which the time
// limit stops as a whole.

#include "ctl/http_exchange.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdint>
#include <limits>
#include <optional>

namespace zelvora::ctl {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Drops trailing zeros and leaves out the fraction for whole seconds: 2000 ms gives "2 s", 1500 ms
// gives "1.5 s".
std::string seconds_text(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  std::string text = std::to_string(count / 1000);
  if (count % 1000 != 0) {
    // Adding 1000 keeps the leading zeros of the remainder: 50 becomes "1050", then "050", and
    // ends as "0.05 s". The remainder is not zero here, so the trimming loop stops at a digit
    // before the string is empty.
    std::string fraction = std::to_string(1000 + count % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

}  // namespace

std::variant<HttpReply, ExchangeFailure> exchange(const ServiceAddress& address, std::string_view method,
                                                  std::string_view target, std::string_view json_body,
                                                  std::chrono::milliseconds timeout) {
  // Declared first, so destroyed last. Handlers still pending after a timeout are destroyed with
  // it and not run, so their references to the locals below are not used once those are gone.
  net::io_context io;
  tcp::resolver resolver(io);
  beast::tcp_stream stream(io);

  // 11 is Beast's notation for HTTP/1.1. The method has to be a verb Beast knows, in capitals; the
  // request throws on an unknown one.
  http::request<http::string_body> request{http::string_to_verb(method), std::string(target), 11};
  request.set(http::field::host, address.text());
  request.set(http::field::user_agent, "zelvoractl");
  request.keep_alive(false);
  if (!json_body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::string(json_body);
  }
  // Has to follow the body, as it derives Content-Length from it. A POST without a body still gets
  // a length of 0.
  request.prepare_payload();

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The log of a chatty child can be long; the service is a local one.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());

  // Stays empty until a step fails or the reply is complete, so an empty result after the run
  // means that the time ran out.
  std::optional<std::variant<HttpReply, ExchangeFailure>> result;
  bool connected = false;
  auto fail = [&result](ExchangeFailure::Kind kind, std::string message) {
    result = ExchangeFailure{kind, std::move(message)};
  };

  // Only queues the first step; nothing happens until the io_context runs. Each handler either
  // starts the next step or sets `result`, after which no work is left and the run returns by
  // itself.
  resolver.async_resolve(
      address.host, std::to_string(address.port), [&](error_code error, const tcp::resolver::results_type& endpoints) {
        if (error)
          return fail(ExchangeFailure::Kind::unreachable, "cannot resolve " + address.host + ": " + error.message());
        // Tries the resolved endpoints in turn, so a name with both an IPv6 and an IPv4 address
        // connects if either one answers.
        stream.async_connect(endpoints, [&](error_code connect_error, const tcp::endpoint&) {
          if (connect_error) return fail(ExchangeFailure::Kind::unreachable, connect_error.message());
          connected = true;
          http::async_write(stream, request, [&](error_code write_error, std::size_t) {
            if (write_error)
              return fail(ExchangeFailure::Kind::no_reply, "sending the request: " + write_error.message());
            http::async_read(stream, buffer, parser, [&](error_code read_error, std::size_t) {
              if (read_error)
                return fail(ExchangeFailure::Kind::no_reply, "reading the reply: " + read_error.message());
              const auto& response = parser.get();
              // The status is passed on without judgement: a 404 is an HttpReply too, not a
              // failure. A missing Content-Type becomes an empty string.
              result =
                  HttpReply{response.result_int(), std::string(response[http::field::content_type]), response.body()};
            });
          });
        });
      });

  // Zero needs its own branch, because run_for with a zero duration would return without waiting
  // for the exchange.
  if (timeout.count() > 0) {
    io.run_for(timeout);
  } else {
    io.run();
  }
  // Without a limit the run ends only once `result` is set, so the two timeout messages below are
  // reached only with a limit. `connected` tells them apart: a request may have reached the
  // service in the first case, but not in the second.
  if (result) return *std::move(result);
  if (connected) return ExchangeFailure{ExchangeFailure::Kind::no_reply, "no reply within " + seconds_text(timeout)};
  return ExchangeFailure{ExchangeFailure::Kind::unreachable, "no connection within " + seconds_text(timeout)};
}

}  // namespace zelvora::ctl
