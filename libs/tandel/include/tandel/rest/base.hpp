#pragma once
// Requests and answers of the cluster's REST API over HTTP/2. No Asio or
// nghttp2 here: the connection lives in the .cpp files.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandel::rest::base {

// A request body: at most one chunk, held whole; copies share the bytes.
class Body {
 public:
  Body() = default;
  explicit Body(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  std::string_view bytes() const noexcept { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  bool empty() const noexcept { return bytes().empty(); }

 private:
  std::shared_ptr<const std::string> bytes_;
};

struct Request {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;     // "http://10.0.0.5:8080/info"
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;
};

namespace detail {
struct StreamState;
}

// An answer whose head (status, header fields) has arrived; its body is read
// on demand. Dropping it unread resets the stream.
class Response {
 public:
  Response() = default;
  explicit Response(std::shared_ptr<detail::StreamState> stream) : stream_(std::move(stream)) {}
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;
  ~Response();

  int status() const noexcept;
  const std::vector<std::pair<std::string, std::string>>& headers() const noexcept;
  std::shared_ptr<detail::StreamState> stream() const noexcept { return stream_; }

 private:
  std::shared_ptr<detail::StreamState> stream_;
};

}  // namespace tandel::rest::base
