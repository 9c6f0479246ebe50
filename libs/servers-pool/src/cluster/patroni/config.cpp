// The `patroni` map: its reading, the REST URLs and the verification.
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "servers_pool/cluster/patroni.hpp"
#include "yaml_strict/struct_reader.hpp"

namespace servers_pool::cluster::patroni {

namespace urls = boost::urls;

namespace {

// Only fills in verify()'s error text; the probe URL itself comes from primary_url(), so the two
// must name the same endpoint.
constexpr std::string_view kPrimaryEndpoint = "primary";

// The normalised text and the shown text of a parsed URL.
std::pair<std::string, std::string> normalised(urls::url u) {
  u.normalize();
  const bool web = u.scheme_id() == urls::scheme::http || u.scheme_id() == urls::scheme::https;
  if (web && u.has_authority()) {
    // (set_encoded_path("/") writes "/./" in this Boost.URL.)
    if (u.encoded_path().empty()) u.set_path_absolute(true);
    const bool default_port = u.has_port() && (u.port().empty() ||
                                               (u.scheme_id() == urls::scheme::http && u.port_number() == 80) ||
                                               (u.scheme_id() == urls::scheme::https && u.port_number() == 443));
    if (default_port) u.remove_port();
  }
  std::string href(u.buffer());
  if (u.has_password()) u.set_password("***");
  return {std::move(href), std::string(u.buffer())};
}

std::string_view verification_text(PatroniClusterVerificationFailedKind kind) {
  switch (kind) {
    case PatroniClusterVerificationFailedKind::ClusterNameEmpty: return "ClusterNameEmpty";
    case PatroniClusterVerificationFailedKind::DuplicateAddress: return "DuplicateAddress";
    case PatroniClusterVerificationFailedKind::DuplicateEndpoint: return "DuplicateEndpoint";
    case PatroniClusterVerificationFailedKind::PrimaryEndpointUrl: return "PrimaryEndpointUrl";
  }
  return "";
}

// A value that is not a positive duration is refused where it is read: a zero
// search pacing or probe period would spin.
std::expected<void, yaml_strict::Error> read_positive(const yaml_strict::Node& v, std::chrono::nanoseconds& out) {
  auto d = v.duration();
  if (!d) return std::unexpected(std::move(d.error()));
  if (d->count() <= 0) return std::unexpected(v.invalid_value("a non-zero duration"));
  // Written only after both checks, so a refused value leaves the caller's field untouched.
  out = *d;
  return {};
}

std::expected<RestUrl, yaml_strict::Error> read_url(const yaml_strict::Node& v) {
  // A URL may hold a password: its text never goes into an error.
  auto text = v.secret().str();
  if (!text) return std::unexpected(std::move(text.error()));
  auto url = RestUrl::parse(*text);
  // Only the reason is passed on: RestUrl::parse() returns fixed words or the library's message
  // and does not add the text it was given.
  if (!url) return std::unexpected(v.custom(fmt::format("invalid URL: {}", url.error())));
  return std::move(*url);
}

std::expected<std::vector<PatroniNode>, yaml_strict::Error> read_nodes(const yaml_strict::Node& v) {
  auto items = v.items();
  if (!items) return std::unexpected(std::move(items.error()));
  // An empty list is refused while reading because verify() has no such check: its loop would pass
  // over zero nodes without an error.
  if (items->empty()) return std::unexpected(v.invalid_length(0, "At least one node must be provided"));
  std::vector<PatroniNode> nodes;
  nodes.reserve(items->size());
  for (const auto& item : *items) {
    auto node = PatroniNode::from_yaml(item);
    // The first bad node ends the reading, and the nodes read before it are dropped with the
    // vector.
    if (!node) return std::unexpected(std::move(node.error()));
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

std::expected<void, yaml_strict::Error> read_name(const yaml_strict::Node& v, std::string& out) {
  auto name = v.str();
  if (!name) return std::unexpected(std::move(name.error()));
  if (name->empty()) return std::unexpected(v.custom("Cluster name must be non-empty"));
  out = std::move(*name);
  return {};
}

}  // namespace

// ---- URLs ----

std::expected<RestUrl, std::string> RestUrl::parse(std::string_view text) {
  // parse_uri() demands a scheme but not a web one. "node1:8008" passes, with "node1" taken as the
  // scheme and "8008" as the path; join() and the HTTP client refuse such a URL later.
  auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
  if (!parsed) {
    // A text without a scheme parses as a relative reference.
    if (urls::parse_uri_reference(urls::string_view(text.data(), text.size()))) {
      return std::unexpected(std::string("relative URL without a base"));
    }
    return std::unexpected(std::string(parsed.error().message()));
  }
  auto [href, shown] = normalised(urls::url(*parsed));
  return RestUrl(std::move(href), std::move(shown));
}

std::expected<RestUrl, std::string> RestUrl::join(std::string_view reference) const {
  urls::url_view base(href_);
  // With neither an authority nor an absolute path there is nothing to resolve against, as in
  // "node1:8008", whose path is the bare "8008".
  if (!base.has_authority() && !base.is_path_absolute()) {
    return std::unexpected(std::string("relative URL with a cannot-be-a-base base"));
  }
  // Takes relative references only, so a reference that brings its own scheme fails here instead
  // of replacing the base.
  auto ref = urls::parse_relative_ref(urls::string_view(reference.data(), reference.size()));
  if (!ref) return std::unexpected(std::string(ref.error().message()));
  urls::url joined;
  if (auto done = urls::resolve(base, *ref, joined); !done) return std::unexpected(std::string(done.error().message()));
  // A joined URL can carry over the user and password of the base, so it goes through normalised()
  // again to get a masked text of its own.
  auto [href, shown] = normalised(std::move(joined));
  return RestUrl(std::move(href), std::move(shown));
}

// ---- errors ----

std::string_view description(PatroniClusterVerificationFailedKind kind) noexcept {
  switch (kind) {
    case PatroniClusterVerificationFailedKind::ClusterNameEmpty:
      return "PatroniClusterVerificationFailed :: ClusterNameEmpty";
    case PatroniClusterVerificationFailedKind::DuplicateAddress:
      return "PatroniClusterVerificationFailed :: DuplicateAddress";
    case PatroniClusterVerificationFailedKind::DuplicateEndpoint:
      return "PatroniClusterVerificationFailed :: DuplicateEndpoint";
    case PatroniClusterVerificationFailedKind::PrimaryEndpointUrl:
      return "PatroniClusterVerificationFailed :: PrimaryEndpointUrl";
  }
  return verification_text(kind);
}

std::string_view description(FindMasterErrorKind kind) noexcept {
  switch (kind) {
    case FindMasterErrorKind::HttpClient: return "FindMasterError :: HttpClient";
    case FindMasterErrorKind::SpawnedTask: return "FindMasterError :: SpawnedTask";
    case FindMasterErrorKind::MultipleMasters: return "FindMasterError :: MultipleMasters";
    case FindMasterErrorKind::NoMaster: return "FindMasterError :: NoMaster";
  }
  return "FindMasterError";
}

// ---- reading ----

std::expected<PatroniNode, yaml_strict::Error> PatroniNode::from_yaml(const yaml_strict::Node& node) {
  // Held as optionals because the two readers below fill them one at a time, from either form of
  // the node.
  std::optional<ServerAddress> address;
  std::optional<RestUrl> url;
  auto read_address = [&](const yaml_strict::Node& v) -> std::expected<void, yaml_strict::Error> {
    auto a = ServerAddress::from_yaml(v);
    if (!a) return std::unexpected(std::move(a.error()));
    address = std::move(*a);
    return {};
  };
  auto read_rest = [&](const yaml_strict::Node& v) -> std::expected<void, yaml_strict::Error> {
    auto u = read_url(v);
    if (!u) return std::unexpected(std::move(u.error()));
    url = std::move(*u);
    return {};
  };
  // A node may be written as a two-item list, address first and URL second, or as a map with named
  // fields. Both forms go through the same two readers, so they accept the same values.
  if (node.kind() == yaml_strict::Node::Kind::Sequence) {
    auto items = node.items();
    if (!items) return std::unexpected(std::move(items.error()));
    constexpr std::string_view kExpecting = "struct PatroniNode with 2 elements";
    // Both length checks have to stay ahead of the indexing below, which reads items 0 and 1
    // unchecked.
    if (items->size() < 2) return std::unexpected(node.invalid_length(items->size(), kExpecting));
    if (items->size() > 2) return std::unexpected(node.invalid_length(items->size(), "fewer elements in sequence"));
    if (auto r = read_address((*items)[0]); !r) return std::unexpected(std::move(r.error()));
    if (auto r = read_rest((*items)[1]); !r) return std::unexpected(std::move(r.error()));
  } else {
    // The whole map is read as secret since one of its fields, the REST URL, may hold a password.
    auto done = yaml_strict::StructReader("PatroniNode")
                    .required_with("dbms_address", read_address)
                    .required_with("rest_url", read_rest)
                    .secret()
                    .read(node);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  // Both optionals are filled by now: the list branch reads both items, and the map reader is told
  // that both fields are required.
  return PatroniNode(std::move(*address), std::move(*url));
}

// Reads a cluster from a map or a positional list. Repeated addresses or URLs are not reported
// here; that is left to verify(), which has to be called separately.
std::expected<PatroniCluster, yaml_strict::Error> PatroniCluster::from_yaml(const yaml_strict::Node& node) {
  PatroniCluster out;
  std::vector<PatroniNode> nodes;
  // The nodes are collected in a local vector and moved into the result at the end, while the
  // other three readers write straight into it.
  auto read_node_list = [&](const yaml_strict::Node& v) -> std::expected<void, yaml_strict::Error> {
    auto n = read_nodes(v);
    if (!n) return std::unexpected(std::move(n.error()));
    nodes = std::move(*n);
    return {};
  };
  auto read_cluster_name = [&](const yaml_strict::Node& v) { return read_name(v, out.cluster_name); };
  auto read_single = [&](const yaml_strict::Node& v) { return read_positive(v, out.single_try_timeout); };
  auto read_interval = [&](const yaml_strict::Node& v) { return read_positive(v, out.master_check_interval); };

  if (node.kind() == yaml_strict::Node::Kind::Sequence) {
    auto items = node.items();
    if (!items) return std::unexpected(std::move(items.error()));
    constexpr std::string_view kExpecting = "struct PatroniCluster with 4 elements";
    if (items->size() > 4) return std::unexpected(node.invalid_length(items->size(), "fewer elements in sequence"));
    // The two required fields come first; the durations keep their defaults
    // when left out.
    if (items->size() < 2) return std::unexpected(node.invalid_length(items->size(), kExpecting));
    if (auto r = read_node_list((*items)[0]); !r) return std::unexpected(std::move(r.error()));
    if (auto r = read_cluster_name((*items)[1]); !r) return std::unexpected(std::move(r.error()));
    // Items are positional, so the probe interval can be given only together with the timeout
    // before it. A list of three sets the timeout and leaves the interval at its default.
    if (items->size() > 2) {
      if (auto r = read_single((*items)[2]); !r) return std::unexpected(std::move(r.error()));
    }
    if (items->size() > 3) {
      if (auto r = read_interval((*items)[3]); !r) return std::unexpected(std::move(r.error()));
    }
  } else {
    auto done = yaml_strict::StructReader("PatroniCluster")
                    .required_with("nodes", read_node_list)
                    .required_with("cluster_name", read_cluster_name)
                    .optional_with("single_try_timeout", read_single)
                    .optional_with("master_check_interval", read_interval)
                    .read(node);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  for (auto& n : nodes) out.nodes.insert(std::move(n));
  return out;
}

// ---- checks and lookups ----

std::expected<void, PatroniClusterVerificationFailed> PatroniCluster::verify() const {
  using Kind = PatroniClusterVerificationFailedKind;
  // Reading from YAML already refuses an empty name; this covers a cluster whose fields were
  // filled in some other way.
  if (cluster_name.empty()) return std::unexpected(PatroniClusterVerificationFailed(Kind::ClusterNameEmpty, "Cluster name is empty"));
  std::unordered_set<ServerAddress> addresses;
  // Holds pointers into the nodes, which stay valid because this const method does not change the
  // set. URLs are compared pairwise, so three nodes cost 0 + 1 + 2 = 3 comparisons.
  std::vector<const RestUrl*> urls_met;
  urls_met.reserve(nodes.size());
  // Each node is checked for a repeated address, then a repeated URL, then a usable probe URL, and
  // the first failure ends the pass. Of two clashing nodes the error names the one met second in
  // iteration order.
  for (const auto& node : nodes) {
    if (!addresses.insert(node.dbms_address).second) {
      PatroniClusterVerificationFailed e(Kind::DuplicateAddress,
                                         fmt::format("DBMS address {} is specified twice", node.dbms_address));
      e.address = node.dbms_address;
      return std::unexpected(std::move(e));
    }
    bool url_met = false;
    for (const RestUrl* u : urls_met) url_met = url_met || *u == node.rest_url;
    if (url_met) {
      PatroniClusterVerificationFailed e(
          Kind::DuplicateEndpoint,
          fmt::format("The REST API URL {} is specified twice (second time at node {})", node.rest_url, node.dbms_address));
      // Both fields are set here, as the clash concerns a URL and the node that repeats it. A
      // repeated address fills only the address, and a failed probe URL only the URL.
      e.address = node.dbms_address;
      e.url = node.rest_url;
      return std::unexpected(std::move(e));
    }
    urls_met.push_back(&node.rest_url);
    // The URL is built only to see whether it can be and is then thrown away. A base that cannot
    // take the endpoint thus shows up in the configuration check and not first in a probe.
    if (auto primary = node.primary_url(); !primary) {
      PatroniClusterVerificationFailed e(
          Kind::PrimaryEndpointUrl,
          fmt::format("Can't append primary endpoint (\"{}\") to url {}", kPrimaryEndpoint, node.rest_url),
          base::make_source(primary.error()));
      e.url = node.rest_url;
      return std::unexpected(std::move(e));
    }
  }
  return {};
}

// Looks at the DBMS address alone, so a node whose REST URL has changed still counts as present.
// Cluster::update_config() relies on this to keep the current primary.
bool PatroniCluster::contains(const ServerAddress& address) const {
  for (const auto& node : nodes) {
    if (node.dbms_address == address) return true;
  }
  return false;
}

// The primary is included, since the configuration does not know the roles; Cluster takes it out
// when it reports replicas. A change of REST URLs alone leaves this set equal, so update_config()
// announces no new replicas for it.
ReplicaSet PatroniCluster::node_addresses() const {
  ReplicaSet out;
  for (const auto& node : nodes) out.insert(node.dbms_address);
  return out;
}

}  // namespace servers_pool::cluster::patroni
