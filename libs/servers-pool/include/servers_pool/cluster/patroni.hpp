#pragma once
// The Patroni back end: the node list of a Patroni cluster, the search for
// its primary and the down detector that keeps probing the primary found.
//
// Every node runs a database server and a Patroni REST interface; the
// resource "primary" of a node answers 200 only on the current primary. A
// search probes all nodes at once (one request each, bounded by
// `single_try_timeout`) and succeeds when exactly one claims to be primary;
// `master()` repeats searches, at most one per `single_try_timeout`, until
// one succeeds. The down detector probes the primary every
// `master_check_interval` with half of it as the limit and reports the first
// failed or non-200 answer as the primary going down.
//
// Probes are HTTP/1.1 GETs with only a Host header, one connection each,
// plain or TLS as the URL says (system CA store, peer and host name checked,
// IP addresses against the certificate's IP names), with no redirect
// followed (a 3xx answer is "not primary") and no proxy. Name resolution
// counts against the request's limit.
//
// A REST URL may carry a password: it is never shown. Every text here (log
// lines, errors) shows URLs with the password masked.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "base/error.hpp"
#include "rt/task.hpp"
#include "servers_pool/cluster/down_receiver.hpp"
#include "servers_pool/cluster/event.hpp"
#include "servers_pool/server/server_address.hpp"
#include "yaml_strict/node.hpp"

namespace servers_pool::cluster::patroni {

using ServerAddress = server::server_address::ServerAddress;

// An absolute URL in its normalised form: scheme and host in lower case,
// percent-encoding and dot segments normalised, an empty path of an http or
// https URL written "/", the scheme's default port dropped. Two URLs are
// equal when their normalised forms are.
class RestUrl {
 public:
  // The reason a text is no absolute URL, in words that never repeat it.
  static std::expected<RestUrl, std::string> parse(std::string_view text);

  // The whole URL, password included: for making requests only.
  const std::string& href() const noexcept { return href_; }
  // The URL as texts show it: a password replaced by "***".
  const std::string& shown() const noexcept { return shown_; }

  // `reference` resolved against this URL as a base (RFC 3986): with a path
  // ending in "/" it is appended, otherwise it replaces the last segment;
  // query and fragment of the base are dropped. A URL with neither an
  // authority nor an absolute path is no base.
  std::expected<RestUrl, std::string> join(std::string_view reference) const;

  friend bool operator==(const RestUrl& a, const RestUrl& b) noexcept { return a.href_ == b.href_; }

 private:
  RestUrl(std::string href, std::string shown) : href_(std::move(href)), shown_(std::move(shown)) {}
  std::string href_;
  std::string shown_;
};

enum class PatroniClusterVerificationFailedKind {
  ClusterNameEmpty,    // "Cluster name is empty"
  DuplicateAddress,    // "DBMS address {} is specified twice"
  DuplicateEndpoint,   // "The REST API URL {} is specified twice (second time at node {})"
  PrimaryEndpointUrl,  // "Can't append primary endpoint (\"primary\") to url {}"
};
struct PatroniClusterVerificationFailed : base::Error<PatroniClusterVerificationFailedKind> {
  using base::Error<PatroniClusterVerificationFailedKind>::Error;
  std::optional<ServerAddress> address;  // DuplicateAddress, DuplicateEndpoint
  std::optional<RestUrl> url;            // DuplicateEndpoint, PrimaryEndpointUrl (the base)
};
// "PatroniClusterVerificationFailed :: <variant>".
std::string_view description(PatroniClusterVerificationFailedKind kind) noexcept;

enum class FindMasterErrorKind {
  HttpClient,       // "Unable to prepare an http client"
  SpawnedTask,      // "A spawned task failed to execute to completion"
  MultipleMasters,  // "At least two masters detected"
  NoMaster,         // "No master found"
};
struct FindMasterError : base::Error<FindMasterErrorKind> {
  using base::Error<FindMasterErrorKind>::Error;
  // MultipleMasters: the first and the second node that answered 200.
  std::optional<ServerAddress> first;
  std::optional<ServerAddress> second;
};
// "FindMasterError :: <variant>".
std::string_view description(FindMasterErrorKind kind) noexcept;

class PatroniNode {
 public:
  PatroniNode(ServerAddress dbms_address, RestUrl rest_url)
      : dbms_address(std::move(dbms_address)), rest_url(std::move(rest_url)) {}

  // A map with `dbms_address` and `rest_url`, or the two as a list.
  static std::expected<PatroniNode, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);

  // "primary" resolved against `rest_url`.
  std::expected<RestUrl, std::string> primary_url() const { return rest_url.join("primary"); }

  // Starts the down-detector task for this node, probing every `period`
  // (> 0) with half of it as the limit, and returns the receiver that
  // remembers this node's address. Dropping the receiver ends the task at
  // its next wait.
  down_receiver::DownReceiver down_detector(std::chrono::nanoseconds period) const;

  // Equal when both the address and the URL are.
  friend bool operator==(const PatroniNode&, const PatroniNode&) = default;

  ServerAddress dbms_address;
  RestUrl rest_url;
};

// Nodes are hashed by address alone: a node listed twice is kept once, and
// two nodes with one address and different URLs are both kept (verification
// refuses them).
struct PatroniNodeHash {
  std::size_t operator()(const PatroniNode& node) const noexcept { return node.dbms_address.hash(); }
};
using NodeSet = std::unordered_set<PatroniNode, PatroniNodeHash>;

class PatroniCluster {
 public:
  static constexpr std::chrono::nanoseconds kDefaultSingleTryTimeout = std::chrono::seconds(5);
  static constexpr std::chrono::nanoseconds kDefaultMasterCheckInterval = std::chrono::milliseconds(1500);

  // The `patroni` map (or the same fields as a list, in order). Refuses an
  // empty node list ("At least one node must be provided"), an empty
  // cluster name ("Cluster name must be non-empty") and a zero duration.
  static std::expected<PatroniCluster, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);

  // Cluster name first, then each node: its address, its URL, its primary
  // URL; the first failure.
  std::expected<void, PatroniClusterVerificationFailed> verify() const;
  // Whether some node has this database address.
  bool contains(const ServerAddress& address) const;
  // Every node's database address (the `nodes` operation; the field has the
  // name).
  ReplicaSet node_addresses() const;

  // Searches until one search finds the primary; never fails. Each failed
  // search is logged, and the next starts `single_try_timeout` after the
  // failed one started.
  rt::Task<PatroniNode> master() const;
  // One search.
  rt::Task<std::expected<PatroniNode, FindMasterError>> master_impl() const;

  friend bool operator==(const PatroniCluster&, const PatroniCluster&) = default;

  NodeSet nodes;
  std::string cluster_name;
  std::chrono::nanoseconds single_try_timeout = kDefaultSingleTryTimeout;
  std::chrono::nanoseconds master_check_interval = kDefaultMasterCheckInterval;
};

}  // namespace servers_pool::cluster::patroni

template <>
struct fmt::formatter<servers_pool::cluster::patroni::RestUrl> : fmt::formatter<std::string_view> {
  auto format(const servers_pool::cluster::patroni::RestUrl& url, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(url.shown(), ctx);
  }
};
