/*
 * Probes the cluster's database nodes at a fixed interval and reports the ids that failed to the
 * cluster controller. `run` starts two tasks on one shared object: one applies cluster events to
 * the node map and the active flag, the other starts a probing pass on each tick while the flag is
 * set. A pass spawns a task per eligible node and collects the results over a channel. It holds
 * the lock that map changes also need, so the map stands still meanwhile. Once the event channel
 * closes, probing ends too.
 */
#include "tandel/healthcheck.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "c_strings/c_str.hpp"
#include "connection/addr/socket_addr.hpp"
#include "connection/connection.hpp"
#include "db_connection/establish.hpp"
#include "db_connection/server_config.hpp"
#include "db_connection/single_value.hpp"
#include "rt/oneshot.hpp"
#include "rt/time.hpp"
#include "yaml_strict/struct_reader.hpp"

namespace tandel::healthcheck {

namespace {

constexpr const char* kTarget = "tandel::healthcheck";
constexpr std::size_t kProbeBuffer = 8192;

// An asynchronous lock whose waiters are served first come, first served.
// Held across waits (a whole pass), which a std::mutex must never be.
class FifoLock {
 public:
  rt::Task<void> lock() {
    auto [tx, rx] = rt::oneshot::channel<bool>();
    {
      // Testing `locked_` and joining the queue happen under one mutex hold, so an unlock cannot
      // slip in between and miss this waiter. The block ends before the wait below, which keeps
      // the mutex from being held across a suspension.
      std::lock_guard guard(mu_);
      if (!locked_) {
        locked_ = true;
        co_return;
      }
      waiters_.push_back(std::move(tx));
    }
    auto handed = co_await rx.recv();
    (void)handed;
  }
  // Hands the lock to the first waiter still waiting.
  void unlock() {
    std::lock_guard guard(mu_);
    while (!waiters_.empty()) {
      auto next = std::move(waiters_.front());
      waiters_.pop_front();
      // `locked_` stays true during the handover, so a newcomer cannot overtake. If A unlocks
      // while B and C wait, B gets the lock and a later D queues behind C. A waiter whose receiver
      // is gone makes the send fail and is passed over.
      if (next.send(true)) return;
    }
    locked_ = false;
  }

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<rt::oneshot::Sender<bool>> waiters_;
};

// Releases the lock when the holder's scope ends, also on cancellation.
class Held {
 public:
  // Takes over a lock already acquired: build it only after `lock()` has completed, because the
  // destructor unlocks unconditionally.
  explicit Held(FifoLock& l) : lock_(&l) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { lock_->unlock(); }

 private:
  FifoLock* lock_;
};

// An IPv4 address occupies just the first four octets; the rest are ignored.
connection::addr::SocketAddr address_of(const IpAddr& ip, std::uint16_t port) {
  if (ip.is_v4()) {
    return connection::addr::IpSocketAddr::v4({ip.octets[0], ip.octets[1], ip.octets[2], ip.octets[3]}, port);
  }
  return connection::addr::IpSocketAddr::v6(ip.octets, port);
}

struct ProbeResult {
  tandel::base::NodeId id = 0;
  bool ok = false;
};

// Connects, logs in, waits for readiness and runs one query, stopping at the first step that fails
// with an error kind naming the stage. Arguments are taken by value so that the coroutine owns
// them across its waits.
rt::Task<std::expected<void, ProbeError>> probe(connection::addr::SocketAddr address, std::string user,
                                                std::string database) {
  auto conn = co_await connection::Connection::establish(address);
  if (!conn) co_return std::unexpected(ProbeError(ProbeErrorKind::Connect, "cannot connect", conn.error().as_source()));
  std::vector<std::uint8_t> buffer(kProbeBuffer);
  db_connection::ServerConfig cfg{address, c_strings::into_c_string(user), {}, c_strings::into_c_string(database),
                                  std::nullopt};
  auto login = co_await db_connection::establish::login(*conn, buffer, cfg);
  if (!login) co_return std::unexpected(ProbeError(ProbeErrorKind::Login, "login failed", login.error().as_source()));
  auto ready = co_await db_connection::establish::wait_for_ready(*conn, buffer, false);
  if (!ready) co_return std::unexpected(ProbeError(ProbeErrorKind::Login, "login failed", ready.error().as_source()));
  // The value is not inspected; what counts is that the query brought an answer.
  auto keep = [](protocol::data_row::Value) { return true; };
  auto answer = co_await protocol::async_simple_query::single_value::single_value_query(*conn, buffer, "select 1;", keep);
  if (!answer) co_return std::unexpected(ProbeError(ProbeErrorKind::Query, "query failed", answer.error().as_source()));
  // Say goodbye, so that the server ends the session at once.
  static constexpr std::array<std::uint8_t, 5> kTerminate{'X', 0, 0, 0, 4};
  // The node has already proved itself, so a failed goodbye does not change the result.
  auto bye = co_await conn->write_all(kTerminate);
  (void)bye;
  co_return std::expected<void, ProbeError>{};
}

}  // namespace

std::string default_db_user() { return "varel"; }
std::string default_db_name() { return "pendrel"; }

std::expected<HealthCheckCfg, yaml_strict::Error> HealthCheckCfg::from_yaml(const yaml_strict::Node& node) {
  HealthCheckCfg c;
  std::vector<yaml_strict::Entry> rest;
  auto done = yaml_strict::StructReader("HealthCheckCfg")
                  .defaulted("db-user", c.db_user)
                  .defaulted("db-name", c.db_name)
                  .optional_with("interval",
                                 [&](const yaml_strict::Node& v) -> std::expected<void, yaml_strict::Error> {
                                   auto d = v.duration();
                                   if (!d) return std::unexpected(d.error());
                                   // The interval is both the tick period and the time limit of a
                                   // probe, so zero or less would leave no time to answer.
                                   if (d->count() <= 0) return std::unexpected(v.invalid_value("a duration above zero"));
                                   c.interval = *d;
                                   return {};
                                 })
                  .read(node, &rest);
  if (!done) return std::unexpected(done.error());
  // Only the first unknown key is reported, with "?" in place of a key that has no text.
  if (!rest.empty()) {
    const auto& e = rest.front();
    auto text = e.key_text();
    return std::unexpected(
        e.key.unknown_field(text ? *text : std::string_view("?"), {"db-user", "db-name", "interval"}));
  }
  return c;
}

rt::Task<std::expected<void, ProbeError>> HealthCheckCfg::test_node(const node::NodeAddress& node) const {
  if (!node.db_port) co_return std::unexpected(ProbeError(ProbeErrorKind::NoPort, "no database port"));
  auto address = address_of(node.ip, *node.db_port);
  // One limit covers the whole probe: with an interval of 1000 ms, a connect that takes 700 leaves
  // 300 for login and query. The outer result tells whether time ran out, the inner one is the
  // probe's own.
  auto r = co_await rt::timeout(std::chrono::duration_cast<rt::Clock::duration>(interval),
                                probe(std::move(address), db_user, db_name));
  if (!r) {
    co_return std::unexpected(ProbeError(ProbeErrorKind::TimedOut, fmt::format("no answer within {} ms",
                                                                              std::chrono::duration_cast<std::chrono::milliseconds>(interval).count())));
  }
  co_return std::move(*r);
}

struct HealthCheck::Impl {
  Impl(std::shared_ptr<const HealthCheckCfg> c, cluster::controller::ClusterCtl handle, NodeMap records)
      : cfg(std::move(c)), ctl(std::move(handle)), nodes(std::move(records)) {}

  // Shared with the probe tasks, which may outlive a cancelled pass and still need the settings.
  std::shared_ptr<const HealthCheckCfg> cfg;
  cluster::controller::ClusterCtl ctl;
  FifoLock lock;
  NodeMap nodes;  // under `lock`
};

HealthCheck::HealthCheck(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined after `Impl` because destroying the `unique_ptr` needs the complete type.
HealthCheck::~HealthCheck() = default;

std::shared_ptr<HealthCheck> HealthCheck::create(HealthCheckCfg cfg, cluster::controller::ClusterCtl ctl,
                                                 const NodeMap& nodes) {
  auto impl = std::make_unique<Impl>(std::make_shared<const HealthCheckCfg>(std::move(cfg)), std::move(ctl), nodes);
  return std::make_shared<HealthCheck>(std::move(impl));
}

namespace {

// Runs detached, hence its own copy of the record and a share of the settings. The kind of error
// is dropped here: the pass learns only whether the node answered.
rt::Task<void> probe_task(node::NodeAddress node, std::shared_ptr<const HealthCheckCfg> cfg,
                          rt::mpsc::Sender<ProbeResult> out) {
  auto r = co_await cfg->test_node(node);
  // The channel holds a slot for every probe of the pass: this never waits.
  auto sent = out.try_send(ProbeResult{node.id, r.has_value()});
  (void)sent;
}

}  // namespace

rt::Task<std::expected<void, cluster::internal::Error>> HealthCheck::test_nodes(std::shared_ptr<HealthCheck> self) {
  auto& impl = *self->impl_;
  // Held until the pass has reported, so passes cannot overlap and no record changes between
  // probing a node and reporting it.
  co_await impl.lock.lock();
  Held held(impl.lock);
  nodeset::NodeSet failed;
  if (!impl.nodes.empty()) {
    auto [tx, rx] = rt::mpsc::channel<ProbeResult>(impl.nodes.size());
    std::size_t started = 0;
    for (const auto& [id, record] : impl.nodes) {
      // Nodes of another role or without a database port are skipped, not failed. With five nodes
      // and two skipped, the channel has room for five results and the loop below waits for three.
      if (record.role != node::NodeRole::VAREL || !record.db_port) continue;
      rt::spawn(probe_task(record, impl.cfg, tx));
      ++started;
    }
    // Drop the pass's own sender, so that the channel closes once the probe tasks are gone.
    // Otherwise a probe that ended without a result would leave the loop below waiting forever.
    tx = {};
    for (std::size_t got = 0; got < started; ++got) {
      auto result = co_await rx.recv();
      if (!result) break;
      if (!result->ok) {
        LOG_WARN(kTarget, "cheking varel on node@{} failed", result->id);
        failed.add(result->id);
      }
    }
  }
  // Sent even when empty, so a pass without failures is reported as well.
  co_return impl.ctl.update_varel_prob(std::move(failed));
}

rt::Task<void> HealthCheck::process_event(std::shared_ptr<HealthCheck> self, cluster::events::Event event) {
  using cluster::events::Event;
  auto& impl = *self->impl_;
  const node::NodeAddress* record = nullptr;
  // `record` points into `event`, which the coroutine holds by value, so it stays valid while
  // waiting for the lock.
  if (auto* e = std::get_if<Event::NodeAdded>(&event.value)) record = &e->node;
  if (auto* e = std::get_if<Event::VarelReady>(&event.value)) record = &e->node;
  if (auto* e = std::get_if<Event::VarelDown>(&event.value)) record = &e->node;
  if (record != nullptr) {
    co_await impl.lock.lock();
    Held held(impl.lock);
    impl.nodes.insert_or_assign(record->id, *record);
  } else if (auto* removed = std::get_if<Event::NodeRemoved>(&event.value)) {
    co_await impl.lock.lock();
    Held held(impl.lock);
    impl.nodes.erase(removed->id);
  } else if (std::holds_alternative<Event::LeaderLost>(event.value)) {
    // The flag is atomic and needs no lock, so this does not wait for a running pass, nor does it
    // stop one.
    self->active_.store(false, std::memory_order_release);
  } else if (std::holds_alternative<Event::LeaderChanged>(event.value)) {
    self->active_.store(true, std::memory_order_release);
  }
}

// Returns a copy taken under the lock; during a pass the caller waits until that pass is over.
rt::Task<HealthCheck::NodeMap> HealthCheck::nodes(std::shared_ptr<HealthCheck> self) {
  co_await self->impl_->lock.lock();
  Held held(self->impl_->lock);
  co_return self->impl_->nodes;
}

rt::Task<void> HealthCheck::probe_loop(std::shared_ptr<HealthCheck> self) {
  rt::Interval ticks(std::chrono::duration_cast<rt::Clock::duration>(self->impl_->cfg->interval));
  for (;;) {
    co_await ticks.tick();
    // Without events the node map no longer follows the cluster: stop.
    if (self->events_closed_.load(std::memory_order_acquire)) co_return;
    // Tested after the closed check, so the loop can also end while inactive.
    if (!self->active()) continue;
    auto reported = co_await test_nodes(self);
    // The report fails only when the controller no longer takes commands, so further passes would
    // have no one to report to.
    if (!reported) {
      LOG_ERROR(kTarget, "error sending healthcheck result: {}", ::base::chain_form(reported.error()));
      co_return;
    }
  }
}

rt::Task<void> HealthCheck::event_loop(std::shared_ptr<HealthCheck> self,
                                       rt::mpsc::Receiver<cluster::events::Event> events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;
    // Finished before the next event is received, which keeps them in order. A map change that
    // arrives during a pass therefore holds back the events behind it, a lost leader included.
    co_await process_event(self, std::move(*event));
  }
  // The release store pairs with the acquire load in `probe_loop`, which notices it at its next
  // tick.
  self->events_closed_.store(true, std::memory_order_release);
}

void HealthCheck::run(std::shared_ptr<HealthCheck> self, rt::mpsc::Receiver<cluster::events::Event> events) {
  rt::spawn(probe_loop(self));
  // `self` is moved only here, after the first task got its copy. Each task holds a share, so the
  // object lives until both loops have ended.
  rt::spawn(event_loop(std::move(self), std::move(events)));
}

}  // namespace tandel::healthcheck
