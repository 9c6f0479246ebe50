// The primary search and the down detector.
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "http_client.hpp"
#include "rt/join_set.hpp"
#include "rt/task.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "servers_pool/cluster/patroni.hpp"

namespace servers_pool::cluster::patroni {

namespace {

constexpr std::string_view kTarget = "servers_pool::cluster::patroni";
constexpr auto kClientRetryPause = std::chrono::seconds(1);

using detail::HttpClient;
using detail::ProbeError;

struct Probed {
  PatroniNode node;
  std::expected<bool, ProbeError> outcome;
};

// Owns its node and shares the search's client.
rt::Task<Probed> probe(std::shared_ptr<const HttpClient> client, PatroniNode node) {
  auto outcome = co_await detail::check_primary(*client, node);
  co_return Probed{std::move(node), std::move(outcome)};
}

rt::Clock::duration to_clock(std::chrono::nanoseconds d) { return std::chrono::duration_cast<rt::Clock::duration>(d); }

// The detector's client; a client that cannot be built is tried again every
// second (it cannot fail short of a broken TLS library).
rt::Task<HttpClient> detector_client(std::chrono::nanoseconds limit) {
  for (;;) {
    auto client = HttpClient::build(limit);
    if (client) co_return std::move(*client);
    LOG_ERROR(kTarget, "Unable to initialize a web client; make another attempt in {}: {}", "1s",
              base::chain_form("Unable to prepare an http client", client.error()));
    co_await rt::sleep(kClientRetryPause);
  }
}

rt::Task<void> run_down_detector(PatroniNode node, std::chrono::nanoseconds period,
                                 down_receiver::StatusSender status) {
  const HttpClient client = co_await detector_client(period / 2);
  rt::Interval ticks(to_clock(period));
  for (;;) {
    // Nobody listens any more: end without a word. A check under way is not
    // raced against this; it is seen at the next turn.
    auto event = co_await rt::select(status.closed_source(), rt::tick(ticks));
    // Both may be ready (ticks missed during a slow probe come back to
    // back): the receivers' going wins.
    if (event.index() == 0 || status.is_closed()) co_return;
    auto outcome = co_await detail::check_primary(client, node);
    if (outcome && *outcome) continue;
    if (outcome) {
      LOG_WARN(kTarget, "{} is no longer a master", node.dbms_address);
    } else {
      LOG_WARN(kTarget, "Unable to check if a node is a master: {}", base::chain_form(outcome.error()));
    }
    // A detector never resumes: the facade searches again and starts a new
    // one for the primary it finds.
    (void)status.send(down_receiver::ServerStatus::down());
    co_return;
  }
}

}  // namespace

down_receiver::DownReceiver PatroniNode::down_detector(std::chrono::nanoseconds period) const {
  auto [tx, rx] = rt::watch::channel(down_receiver::ServerStatus::up(dbms_address));
  rt::spawn(run_down_detector(*this, period, std::move(tx)));  // detached; ends when the receiver goes
  return down_receiver::DownReceiver(dbms_address, std::move(rx));
}

rt::Task<std::expected<PatroniNode, FindMasterError>> PatroniCluster::master_impl() const {
  auto built = HttpClient::build(single_try_timeout);
  if (!built) co_return std::unexpected(FindMasterError(FindMasterErrorKind::HttpClient, "Unable to prepare an http client",
                                                        std::move(built.error())));
  auto client = std::make_shared<const HttpClient>(std::move(*built));

  // Dropping the set, on any way out, aborts the probes still running.
  rt::JoinSet<Probed> probes;
  for (const auto& node : nodes) probes.spawn(probe(client, node));

  std::optional<PatroniNode> found;
  while (auto joined = co_await probes.join_next()) {
    if (!joined->has_value()) {
      co_return std::unexpected(FindMasterError(FindMasterErrorKind::SpawnedTask,
                                                "A spawned task failed to execute to completion",
                                                joined->error().as_source()));
    }
    Probed& probed = **joined;
    if (!probed.outcome) {
      LOG_WARN(kTarget, "Node {} is-master check terminated with an error: {}", probed.node.dbms_address,
               base::chain_form(probed.outcome.error()));
      continue;
    }
    if (!*probed.outcome) continue;
    if (found) {
      FindMasterError e(FindMasterErrorKind::MultipleMasters, "At least two masters detected");
      e.first = found->dbms_address;
      e.second = probed.node.dbms_address;
      co_return std::unexpected(std::move(e));
    }
    found.emplace(std::move(probed.node));
  }
  if (!found) co_return std::unexpected(FindMasterError(FindMasterErrorKind::NoMaster, "No master found"));
  co_return std::move(*found);
}

rt::Task<PatroniNode> PatroniCluster::master() const {
  for (;;) {
    const auto started = rt::Clock::now();
    auto found = co_await master_impl();
    if (found) co_return std::move(*found);
    LOG_WARN(kTarget, "Unable to find the master yet: {}", base::chain_form(found.error()));
    co_await rt::sleep_until(started + to_clock(single_try_timeout));
  }
}

}  // namespace servers_pool::cluster::patroni
