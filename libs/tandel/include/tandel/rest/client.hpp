#pragma once
// The pooler's client of the cluster's REST API (JSON over HTTP/2, plain TCP,
// prior knowledge). It keeps its own copy of the cluster map and addresses one
// node of it; every request goes through one retry loop, `execute`, that acts
// on the answer's status.
//
// One task owns the client at a time; every operation takes it exclusively.
// The owner may change `map` between requests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "tandel/base.hpp"
#include "tandel/cluster/commands.hpp"
#include "tandel/cluster_map.hpp"
#include "tandel/ip_addr.hpp"
#include "tandel/node.hpp"
#include "tandel/rest/base.hpp"

namespace tandel::rest::client {

enum class ErrorKind {
  IO,                // "tcp error"
  Protocol,          // "http error"
  ReadBody,          // "error reading http response body"
  Http,              // "http error"
  BadRequest,        // "received 420 Bad Request: {reason}"
  Json,              // "response deserialization error"
  LeaderIsListener,  // "received listener as leader. node@{id} with ip {ip}"
  VarelReady,        // "error after varel-ready request"
  GaveUp,            // "gave up after {n} attempts"
  NoNode,            // "no database node to address in the cluster map"
};

// "Error :: IO", "Error :: BadRequest", ...
std::string_view description(ErrorKind kind) noexcept;

struct Error : ::base::Error<ErrorKind> {
  using ::base::Error<ErrorKind>::Error;
  std::string reason;      // BadRequest
  IpAddr ip;               // LeaderIsListener
  tandel::base::NodeId node = 0;   // LeaderIsListener
  std::uint32_t attempts = 0;  // GaveUp
};

Error io_error(::base::Source cause);
Error protocol_error(::base::Source cause);
Error read_body_error(::base::Source cause);
Error bad_request(std::string reason);
Error json_error(::base::Source cause);
Error leader_is_listener(IpAddr ip, tandel::base::NodeId node);
Error gave_up(std::uint32_t attempts);
Error no_node();

// An IP address and a port: "10.0.0.5:8080", "[fe80::1]:8080".
struct SocketAddress {
  IpAddr ip;
  std::uint16_t port = 0;
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The reason phrase of a registered HTTP status, else "<unknown status code>".
std::string_view reason_phrase(int status) noexcept;
// "404 Not Found", "599 <unknown status code>".
std::string status_text(int status);

// Time limits and pauses. Every wait on a peer is bounded.
struct Limits {
  std::chrono::milliseconds connect{3000};    // TCP connect and handshake
  std::chrono::milliseconds head{5000};       // from sending to the answer's head
  std::chrono::milliseconds body{10000};      // reading a whole body
  std::chrono::milliseconds first_pause{100};  // before the first retry, doubling
  std::chrono::milliseconds max_pause{5000};
  // Overall budget of one `execute`; none: retry until an answer decides.
  std::optional<std::chrono::milliseconds> give_up_after;
  std::size_t json_cap = std::size_t{64} << 20;
  std::size_t reason_cap = 4096;
};

class Connection;  // the sending side of one HTTP/2 connection

class ApiClient {
 public:
  explicit ApiClient(cluster_map::ClusterMap map, Limits limits = {});
  ApiClient(ApiClient&&) noexcept;
  ApiClient& operator=(ApiClient&&) noexcept;
  ~ApiClient();

  // The client's own copy; the owner may change it between requests.
  cluster_map::ClusterMap map;
  // Never chosen by change_node: the pooler's own node once it joined.
  tandel::base::NodeId exclude = 0;

  // The node requests go to; kept apart from the map's leader so that a
  // request routed past a dead leader does not rename the cluster's leader.
  tandel::base::NodeId addressed() const noexcept { return addressed_; }
  std::size_t index() const noexcept { return index_; }
  bool connected() const noexcept;

  // The addressed node's IP and API port; none when it has no record or no
  // API port.
  std::optional<SocketAddress> leader_address() const;
  // Drops the connection and addresses the next database node (VAREL with a
  // database and an API port, not `exclude`) after `index`, wrapping around.
  // False when no record qualifies.
  bool change_node();
  // Drops the connection and addresses the map's leader again.
  void close_connection();

  rt::Task<std::expected<rest::base::Response, Error>> execute(rest::base::Request request);
  rt::Task<std::string> read_reason(rest::base::Response response);

  rt::Task<std::expected<cluster::commands::NewNode, Error>> add_node(IpAddr ip, node::NodeRole role);
  rt::Task<std::expected<cluster::commands::ClusterInfo, Error>> get_info();
  rt::Task<std::expected<std::set<std::int64_t>, Error>> get_readonly_statements();
  rt::Task<std::expected<void, Error>> remove_node(tandel::base::NodeId id);

 private:
  rt::Task<std::expected<rest::base::Response, Error>> execute_internal(const rest::base::Request& request);
  rt::Task<std::expected<Connection*, Error>> connection();
  // The base URL "http://ip:port" of the addressed node, moving to a
  // database node when the addressed one cannot be reached.
  std::expected<std::string, Error> base_url();
  rt::Task<std::expected<std::string, Error>> read_json_body(rest::base::Response response);
  void set_index_to(tandel::base::NodeId id);

  Limits limits_;
  tandel::base::NodeId addressed_ = 0;
  std::size_t index_ = 0;
  std::unique_ptr<Connection> connection_;
};

// Parses a get-readonly-statements body: a JSON array of integers in the
// signed 64-bit range; duplicates collapse.
std::expected<std::set<std::int64_t>, Error> read_readonly_statements(std::string_view body);

}  // namespace tandel::rest::client
