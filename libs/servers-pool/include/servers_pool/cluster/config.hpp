#pragma once
// The cluster back-end key of the `server` section: where the primary is.
//
// The key stands directly in the `server` map (flattened) as one of
// `address`, `patroni` or `pendrel`; the first of them in file order is read
// in the form its name gives and the others are ignored.
#include <expected>
#include <span>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "servers_pool/cluster/patroni.hpp"
#include "servers_pool/cluster/pendrel.hpp"
#include "servers_pool/server/server_address.hpp"
#include "yaml_strict/node.hpp"

namespace servers_pool::cluster::config {

enum class ClusterConfigVerificationErrorKind {
  PatroniMisconfigured,  // "Patroni cluster is misconfigured"
};
using ClusterConfigVerificationError = base::Error<ClusterConfigVerificationErrorKind>;
// "ClusterConfigVerificationError :: PatroniMisconfigured".
std::string_view description(ClusterConfigVerificationErrorKind kind) noexcept;

class ClusterConfig {
 public:
  // `address`: the primary is always this server and there are no replicas.
  using Address = server::server_address::ServerAddress;
  // `patroni`: the primary is searched among the Patroni cluster's nodes.
  using Patroni = patroni::PatroniCluster;
  // `pendrel`: the pooler joins the in-house cluster and follows it.
  using Pendrel = pendrel::PendrelConfig;
  using Form = std::variant<Address, Patroni, Pendrel>;

  // The key names, in the order the reader looks for them.
  static constexpr std::string_view kKeys[] = {"address", "patroni", "pendrel"};

  explicit ClusterConfig(Form form) : form_(std::move(form)) {}

  // Picks the first entry among `entries` whose key is one of kKeys and reads
  // it; none fails with "no variant of enum ClusterConfig found in flattened
  // data", reported at `owner` (the `server` map).
  static std::expected<ClusterConfig, yaml_strict::Error> from_entries(const yaml_strict::Node& owner,
                                                                      std::span<const yaml_strict::Entry> entries);

  const Form& form() const noexcept { return form_; }
  const Address* address() const noexcept { return std::get_if<Address>(&form_); }
  const Patroni* patroni() const noexcept { return std::get_if<Patroni>(&form_); }
  bool is_patroni() const noexcept { return patroni() != nullptr; }
  const Pendrel* pendrel() const noexcept { return std::get_if<Pendrel>(&form_); }

  // Only the `patroni` form has anything to check; the others always pass.
  std::expected<void, ClusterConfigVerificationError> verify() const;

  friend bool operator==(const ClusterConfig& a, const ClusterConfig& b) = default;

 private:
  Form form_;
};

}  // namespace servers_pool::cluster::config
