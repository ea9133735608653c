// libcurl and raw-socket test clients.

#include "http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "support/loopback.hpp"

namespace zelvora::testing {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which a plain char can hold for bytes above
  // 0x7f, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// libcurl may deliver one body in several pieces, so each is appended. Returning anything but the
// full byte count would make it abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Response*>(user)->body.append(data, size * count);
  return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {  // a new response head (after a 100 Continue, say)
    // Only the fields of the last head are kept, so those of an interim reply don't mix with the
    // final ones.
    response->headers.clear();
    response->raw_header_names.clear();
    return size * count;
  }
  const auto colon = line.find(':');
  // The blank line that ends a head has no colon and is skipped here.
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  response->raw_header_names.emplace_back(line.substr(0, colon));
  response->headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  return size * count;
}

}  // namespace

// The match is exact against lower-cased keys, so `name` must be lower case. Repeated fields come
// back in order of arrival.
std::vector<std::string> Response::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (key == name) values.push_back(value);
  }
  return values;
}

// The first value wins; a missing field and an empty one both give "".
std::string Response::header(std::string_view name) const {
  auto values = header_values(name);
  return values.empty() ? std::string() : values.front();
}

Response send_request(std::uint16_t port, Protocol protocol, const Request& request) {
  return send_request("127.0.0.1", port, protocol, request);
}

Response send_request(std::string_view host, std::uint16_t port, Protocol protocol, const Request& request) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  Response response;
  const std::string url = "http://" + std::string(host) + ":" + std::to_string(port) + request.target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for the
  // body that Content-Length announces.
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // Keeps libcurl from squashing "/../" and "/./" in the target before it is sent.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   protocol == Protocol::http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  // "*" turns off proxies for every host, including those named in the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);  // a hang guard, not a measurement
  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.body) {
    // libcurl doesn't copy this data, so it must stay alive until the transfer ends. The explicit
    // size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  const CURLcode result = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  response.http_version = version == CURL_HTTP_VERSION_2_0 ? 2 : 11;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Thrown only after the list and handle are freed, so a failed transfer leaks neither.
  if (result != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(result));
  return response;
}

RawConnection::RawConnection(std::uint16_t port) : fd_(test::connect_to_loopback(port)) {
  if (fd_ < 0) throw std::runtime_error("connect failed");
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would kill the process. A short send loops on with the rest.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// False covers both an orderly end and a receive error.
bool RawConnection::fill() {
  char buffer[65536];
  const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
  if (got <= 0) return false;
  pending_.append(buffer, static_cast<std::size_t>(got));
  return true;
}

// Takes the head alone and leaves later bytes in pending_, as a reply to HEAD needs: its
// Content-Length announces a body that never comes.
std::optional<std::string> RawConnection::read_head() {
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  std::string head = pending_.substr(0, head_end + 4);
  pending_.erase(0, head_end + 4);
  return head;
}

// Nothing leaves pending_ until the whole reply is there; bytes of a following reply stay for the
// next call. Without a Content-Length the body counts as empty.
std::optional<std::string> RawConnection::read_response() {
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  head_end += 4;
  std::size_t length = 0;
  const std::string head = lower(std::string_view(pending_).substr(0, head_end));
  if (const auto at = head.find("\r\ncontent-length: "); at != std::string::npos) {
    // 18 is the length of the search key, CRLF included; std::stoul stops at the line's CR, so
    // "content-length: 23" gives 23.
    length = std::stoul(head.substr(at + 18));
  }
  while (pending_.size() < head_end + length) {
    if (!fill()) return std::nullopt;
  }
  std::string response = pending_.substr(0, head_end + length);
  pending_.erase(0, head_end + length);
  return response;
}

// Closes the sending side only; replies can still be read.
void RawConnection::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

bool RawConnection::has_unread_bytes() {
  char byte;
  // Peeking leaves the byte for the next read, and MSG_DONTWAIT makes an idle connection return
  // false instead of blocking.
  return !pending_.empty() || ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool RawConnection::closed_by_server() {
  char byte;
  // Blocks until something happens: 0 is an orderly close, -1 a reset and 1 a further byte, which
  // is consumed. Leftover bytes in pending_ give false at once.
  return pending_.empty() && ::recv(fd_, &byte, 1, 0) == 0;
}

}  // namespace zelvora::testing
