#pragma once
// The HTTP client of the Patroni probes (Boost.Beast, plain or TLS; kept out
// of the public headers).
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "servers_pool/cluster/patroni.hpp"

namespace servers_pool::cluster::patroni::detail {

enum class ProbeErrorKind {
  Request,  // "error sending request for url ({url})"
};
using ProbeError = base::Error<ProbeErrorKind>;

struct HttpStatus {
  unsigned code = 0;
  std::string reason;  // the standard phrase of the code; empty for an unknown code
  // "200 OK", "599" for a code without a phrase.
  std::string text() const { return reason.empty() ? std::to_string(code) : std::to_string(code) + " " + reason; }
};

// A client: the total time limit of each request and the TLS settings its
// requests share (system CA store, peer and host checked).
class HttpClient {
 public:
  // Fails when the TLS settings cannot be set up.
  static std::expected<HttpClient, base::Source> build(std::chrono::nanoseconds limit);

  std::chrono::nanoseconds limit() const noexcept { return limit_; }

  // One GET of `url` on a connection of its own, bounded as a whole (name
  // resolution included) by the client's limit: the status of the answer,
  // or why there is none. Redirects are answers like any other.
  rt::Task<std::expected<HttpStatus, ProbeError>> get(const RestUrl& url) const;

 private:
  HttpClient(std::chrono::nanoseconds limit, std::shared_ptr<void> tls) : limit_(limit), tls_(std::move(tls)) {}
  std::chrono::nanoseconds limit_;
  std::shared_ptr<void> tls_;  // boost::asio::ssl::context
};

// The primary check of one node: whether its "primary" resource answers 200.
// Logs the answer and the outcome at DEBUG.
rt::Task<std::expected<bool, ProbeError>> check_primary(const HttpClient& client, const PatroniNode& node);

}  // namespace servers_pool::cluster::patroni::detail
