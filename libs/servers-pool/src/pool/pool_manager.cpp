#include "servers_pool/pool/pool_manager.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "base/escape.hpp"
#include "base/log.hpp"
#include "rt/join_set.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "servers_pool/server/cancel.hpp"
#include "pool/unless_shutdown.hpp"

namespace servers_pool::pool {

namespace {

constexpr std::string_view kTarget = "servers_pool::pool";
constexpr auto kTickPeriod = std::chrono::seconds(15);
constexpr auto kShutdownCancelLimit = std::chrono::seconds(1);

std::string quoted_name(std::string_view bytes) { return base::escape::c_quoted(bytes); }

}  // namespace

PoolManager::PoolManager(Parts parts)
    : config_(std::move(parts.config)),
      cluster_(std::move(parts.cluster)),
      master_(std::move(parts.master)),
      put_rx_(std::move(parts.put_rx)),
      put_tx_(std::move(parts.put_tx)),
      take_rx_(std::move(parts.take_rx)),
      state_rx_(std::move(parts.state_rx)),
      servers_(std::move(parts.servers)),
      shutdown_(std::move(parts.shutdown)),
      config_rx_(std::move(parts.config_rx)),
      has_connections_(std::move(parts.has_connections)),
      waiting_takes_(std::move(parts.waiting_takes)),
      server_version_tx_(std::move(parts.server_version_tx)),
      writable_rx_(std::move(parts.writable_rx)),
      up_down_reporter_(std::move(parts.up_down_reporter)),
      queue_gauge_(parts.queue_gauge),
      backends_manager_(std::move(parts.backends_manager)),
      load_balancer_(parts.load_balancer),
      slot_freed_(parts.slot_freed ? std::move(parts.slot_freed) : std::make_shared<rt::Notify>()),
      fast_index_(parts.fast_index ? std::move(parts.fast_index) : std::make_shared<fast_path::Index>()) {
  reindex();
  publish_routes();
}

void PoolManager::reindex() {
  by_user_db_.clear();
  for (auto& [id, server] : servers_) {
    by_user_db_.insert_or_assign(UserDb{std::string(server.user().view()), std::string(server.database().view())},
                                 id);
  }
}

void PoolManager::invalidate_routes() {
  for (auto& [id, published] : published_) published.state->version.fetch_add(1, std::memory_order_acq_rel);
}

void PoolManager::publish_routes() {
  auto snapshot = std::make_shared<fast_path::Snapshot>();
  snapshot->statements_to_master = !cluster_.may_send_statements_to_replicas();
  std::map<ServerId, Published> next;
  for (auto& [id, server] : servers_) {
    Published& entry = next[id];
    if (auto it = published_.find(id); it != published_.end()) {
      entry.state = std::move(it->second.state);
      published_.erase(it);
    } else {
      entry.state = std::make_shared<fast_path::ServerState>();
    }
    fast_path::ServerState& state = *entry.state;
    const std::uint64_t version = state.version.load(std::memory_order_relaxed) + 1;
    state.master_down.store(server.master.down, std::memory_order_release);
    auto q = queue_.find(id);
    state.waiting.store(q == queue_.end() ? 0 : q->second.size(), std::memory_order_seq_cst);
    // Routes only while the server takes give-backs: a disabled one sends
    // every backend through the manager, which closes it.
    if (server.active()) {
      entry.route = std::make_shared<const fast_path::Route>(fast_path::Route{
          .server = id,
          .version = version,
          .state = entry.state,
          .shared = server.master.shared(),
          .address = server.master.address(),
          .in_use = server.master.in_use(),
          .inactive_timeout = server.settings.global().inactive_timeout,
          .put_tx = put_tx_,
          .slot_freed = slot_freed_,
      });
      snapshot->routes.emplace(UserDb{std::string(server.user().view()), std::string(server.database().view())},
                               entry.route);
    }
    state.version.store(version, std::memory_order_release);
  }
  // Servers gone since the last time: their routes stay stale for good.
  for (auto& [id, gone] : published_) gone.state->version.fetch_add(1, std::memory_order_acq_rel);
  published_ = std::move(next);
  fast_index_->publish(std::move(snapshot));
}

fast_path::ServerState* PoolManager::fast_state(ServerId id) {
  auto it = published_.find(id);
  return it == published_.end() ? nullptr : it->second.state.get();
}

void PoolManager::publish_waiting(ServerId id) {
  fast_path::ServerState* state = fast_state(id);
  if (!state) return;
  auto q = queue_.find(id);
  state->waiting.store(q == queue_.end() ? 0 : q->second.size(), std::memory_order_seq_cst);
}

void PoolManager::publish_down_flags() {
  for (auto& [id, server] : servers_) {
    if (fast_path::ServerState* state = fast_state(id)) {
      state->master_down.store(server.master.down, std::memory_order_release);
    }
  }
}

rt::Task<PoolManager::RunResult> PoolManager::run(PoolManager self) {
  co_await self.main_loop();
  co_await self.shutdown_sequence();
  if (self.failure_) co_return std::unexpected(std::move(*self.failure_));
  co_return RunResult{};
}

namespace {

// The manager's clock: ticks come as messages, so that waiting for the next
// event arms no timer of its own. The first tick comes at once; ticks the
// manager could not take while busy wait in the channel and come back to
// back.
rt::Task<void> run_ticker(rt::mpsc::UnboundedSender<rt::Clock::time_point> ticks) {
  rt::Interval interval(kTickPeriod);
  for (;;) {
    const auto at = co_await interval.tick();
    if (!ticks.send(at)) co_return;
  }
}

struct AbortOnExit {
  rt::JoinHandle<void>& task;
  ~AbortOnExit() { task.abort(); }
};

// What rt::select does before it suspends, without suspending: the first
// ready source, polled from a random start in argument order. A busy
// manager takes its next event here and never builds a wait (a wait costs
// coroutine frames and a hand-off through the task's executor, all on the
// heap); only an idle one goes on to rt::select, which polls the same way.
template <typename... Sources, std::size_t... I>
std::optional<std::variant<typename Sources::result_type...>> poll_ready(std::index_sequence<I...>,
                                                                        Sources&... sources) {
  using Result = std::variant<typename Sources::result_type...>;
  constexpr std::size_t n = sizeof...(Sources);
  std::optional<Result> out;
  const std::size_t start = rt::detail::random_below(n);
  for (std::size_t k = 0; k < n && !out; ++k) {
    const std::size_t i = (start + k) % n;
    (void)((i == I && [&] {
      rt::detail::WaitNode node;
      if (auto r = sources.poll(node)) {
        out.emplace(std::in_place_index<I>, std::move(*r));
        return true;
      }
      return false;
    }()) || ...);
  }
  return out;
}

// Ready when `source` is, taking nothing: an idle manager waits on these
// and then takes its event with poll_ready. A wait whose result held the
// event itself (a backend by value among them) would make a coroutine frame
// too large for the runtime's per-thread frame cache, a heap allocation
// each time the manager goes idle. Only for rt::select: `poll` arms the
// node, which needs its waiter then.
template <typename Source>
struct ReadyOnly {
  using result_type = std::monostate;
  Source* source;

  // Disarmed whether or not `arm` linked the node: a source of several
  // parts (a cluster back end) may link some parts and report another ready.
  std::optional<result_type> poll(rt::detail::WaitNode& n) {
    const bool ready = source->arm(n);
    source->disarm(n);
    if (ready) return std::monostate{};
    return std::nullopt;
  }
  bool arm(rt::detail::WaitNode& n) { return source->arm(n); }
  void disarm(rt::detail::WaitNode& n) noexcept { source->disarm(n); }
  std::optional<rt::Clock::time_point> deadline() const { return rt::detail::deadline_of(*source); }
};

}  // namespace

rt::Task<void> PoolManager::main_loop() {
  auto [tick_tx, ticks] = rt::mpsc::unbounded<rt::Clock::time_point>();
  auto ticker = rt::spawn(run_ticker(std::move(tick_tx)));
  AbortOnExit stop_ticker{ticker};
  bool config_open = true;
  // Channels whose every sender is gone would be ready at every wait;
  // nothing can arrive on them any more, so they leave the wait.
  bool writable_open = true;
  bool state_open = true;

  for (;;) {
    auto sources = std::make_tuple(rt::changed(shutdown_),                                   // 0
                                   rt::when(config_open, rt::recv(config_rx_)),              // 1
                                   rt::recv(ticks),                                          // 2
                                   rt::recv(put_rx_),                                        // 3
                                   rt::recv(take_rx_),                                       // 4
                                   rt::when(writable_open, rt::recv(writable_rx_)),          // 5
                                   rt::when(state_open, rt::recv(state_rx_)),                // 6
                                   rt::when(cluster_.can_produce_events(), cluster_.event_source()),  // 7
                                   rt::notified(*slot_freed_));                                       // 8
    auto ready = std::apply([](auto&... s) { return poll_ready(std::index_sequence_for<decltype(s)...>{}, s...); },
                            sources);
    while (!ready) {
      (void)co_await std::apply(
          [](auto&... s) { return rt::select(ReadyOnly<std::remove_reference_t<decltype(s)>>{&s}...); }, sources);
      ready = std::apply([](auto&... s) { return poll_ready(std::index_sequence_for<decltype(s)...>{}, s...); },
                         sources);
    }
    auto& event = *ready;
    bool served_queued = false;
    switch (event.index()) {
      case 0:
        LOG_INFO(kTarget, "Aborting");
        co_return;
      case 1: {
        auto& update = std::get<1>(event);
        if (!update) {
          config_open = false;
          break;
        }
        if (auto applied = co_await apply_config_update(std::move(*update)); !applied) {
          LOG_ERROR(kTarget, "error updating config: {}", base::chain_form(applied.error()));
        }
        break;
      }
      case 2:
        co_await tick();
        break;
      case 3: {
        auto& put = std::get<3>(event);
        if (!put) co_return;
        // A connection that cannot carry messages any more (a write cut
        // short, a backend retired half-way through a message) is closed,
        // never reset: a ROLLBACK would only join the broken message.
        if (put->backend.is_down() || !put->backend.connection.usable()) {
          forget_broken(std::move(*put));
        } else {
          served_queued = process_put(std::move(*put));
        }
        if (!values_coming_.empty()) settle_values_coming();
        break;
      }
      case 4: {
        auto& take = std::get<4>(event);
        if (!take) co_return;
        // Served from the idle backends without a wait in the common case;
        // only a take that must queue asks for connections.
        if (auto waiting = process_take(std::move(*take))) co_await queue_take(std::move(*waiting));
        break;
      }
      case 5: {
        auto& query_id = std::get<5>(event);
        if (!query_id) {
          writable_open = false;
          break;
        }
        cluster_.report_writable_statement(*query_id);
        break;
      }
      case 6: {
        auto& state = std::get<6>(event);
        if (!state) {
          state_open = false;
          break;
        }
        // An instance that comes back up may serve takes that waited while
        // it was skipped; its backends may well have arrived before the
        // report did.
        if (update_server_state(*state)) served_queued = true;
        break;
      }
      case 7:
        if (!co_await process_cluster_event(std::move(std::get<7>(event)))) co_return;
        break;
      case 8:
        if (!values_coming_.empty()) settle_values_coming();
        co_await serve_freed_slots();
        break;
    }
    if (served_queued) process_takes_queue();
  }
}

std::pair<std::size_t, std::size_t> PoolManager::waiting_by_route(ServerId id) const {
  std::size_t master_count = 0;
  std::size_t replica_count = 0;
  if (auto q = queue_.find(id); q != queue_.end()) {
    for (std::size_t i = 0; i < q->second.size(); ++i) {
      const Take& take = q->second[i];
      if (take.reply.is_closed()) continue;
      if (take.kind.is_readonly()) {
        ++replica_count;
      } else {
        ++master_count;
      }
    }
  }
  return {master_count, replica_count};
}

rt::Task<void> PoolManager::tick() {
  std::size_t total = 0;
  bool any_connections = false;
  for (auto& [id, server] : servers_) {
    const auto [master_count, replica_count] = waiting_by_route(id);
    total += master_count + replica_count;
    co_await server.enqueue_connections(master_count, replica_count);
    if (!any_connections) any_connections = server.has_connections();
  }
  publish_waiting_takes(total);
  has_connections_->store(any_connections, std::memory_order_relaxed);
}

rt::Task<void> PoolManager::serve_freed_slots() {
  if (waiting_takes() == 0) co_return;  // the common case: nobody waits
  // A heart-beat check may have put a backend back in the meantime.
  process_takes_queue();
  for (auto& [id, q] : queue_) {
    if (q.empty()) continue;
    auto it = servers_.find(id);
    if (it == servers_.end()) continue;
    auto [master_count, replica_count] = waiting_by_route(id);
    // Attempts under way will serve as many takes; the instance's counts
    // keep the rest within its maximum.
    std::size_t pending = it->second.master.shared()->attempts_count();
    for (auto r = it->second.replicas.begin(); r != it->second.replicas.end(); ++r) {
      pending += r.value().shared()->attempts_count();
    }
    const std::size_t from_master = std::min(pending, master_count);
    master_count -= from_master;
    replica_count -= std::min(pending - from_master, replica_count);
    if (master_count + replica_count == 0) continue;
    co_await it->second.enqueue_connections(master_count, replica_count);
  }
}

bool PoolManager::process_put(Put put) {
  if (!server_version_ && put.backend.server_version) {
    server_version_ = put.backend.server_version;
    server_version_tx_.send_replace(server_version_);
  }
  has_connections_->store(true, std::memory_order_relaxed);

  const ServerId id = put.backend.server_id;
  auto it = servers_.find(id);
  if (it == servers_.end()) {
    if (retired_.contains(id)) {
      LOG_DEBUG(kTarget, "Dropping a {} of a server that a reload replaced", put.backend.display());
    } else {
      LOG_ERROR(kTarget, "Received a request to put a backend from an unknown {}", put.backend.display());
    }
    return false;  // the backend closes here
  }
  Server& server = it->second;
  // A client's answer passed a ParameterStatus on: its own SET, or a change
  // of the server's (a reload) that this pair's new clients must be told.
  // Its settings are restored in a task of its own (a round trip to the
  // server, never awaited here), which tells them apart: the backend then
  // comes back with what a fresh session of the pair has, published then.
  if (put.backend.fresh != 0 && !put.backend.answer_reported) publish_reported(put.backend, server);
  server.return_back(std::move(put));
  return queued_for_backend(id);
}

void PoolManager::publish_reported(server::backend::Backend& backend, const Server& server) {
  namespace rp = server::reported_parameters;
  const rp::NameSet fresh = std::exchange(backend.fresh, 0);
  const bool login = std::exchange(backend.fresh_from_login, false);
  const auto& heard = backend.reported;
  // A standby's values are not the primary's (in_hot_standby, and the
  // read-only default a client looking for a writable server goes by).
  if (!heard || heard->parameters.empty() || heard->hot_standby()) return;
  // Nor does a backend of a primary the pair has left (a reset or restore
  // under way across a switch-over ends after it).
  if (!(backend.address == server.master.address())) return;
  // Each pair keeps its own: a database's encoding or a role's settings
  // are not another pair's.
  fast_path::ServerState* state = fast_state(backend.server_id);
  if (!state) return;
  const auto known = state->reported.load(std::memory_order_acquire);
  if (login || !known) {
    // A whole set that may hold a client's values is none of the pair's:
    // nothing is told until a login or a restore tells it.
    if (!login && backend.carries_client_values) return;
    // The latest login is what a fresh session of the pair has now.
    state->reported.store(heard, std::memory_order_release);
    state->values_coming.store(false, std::memory_order_release);
    state->told.notify_waiters();
    return;
  }
  // Only what the server told now: the backend's other values may be older
  // than those another backend of the pair told since.
  std::shared_ptr<rp::ReportedParameters> next;
  std::string told;
  for (const auto& p : heard->parameters) {
    const auto index = rp::index_of(p.name.view());
    if (!index || (fresh & rp::name_bit(*index)) == 0) continue;
    const c_strings::CString* value = known->find(p.name.view());
    if (value != nullptr && *value == p.value) continue;
    if (!next) next = std::make_shared<rp::ReportedParameters>(*known);
    next->keep(p.name.as_c_str(), p.value.as_c_str());
    told += fmt::format("{}{} = {}", told.empty() ? "" : ", ", p.name.view(), quoted_name(p.value.view()));
  }
  if (!next) return;
  LOG_INFO(kTarget, "The server reported {} to {}; new clients of its user and database are told so", told,
           backend.display());
  state->reported.store(std::move(next), std::memory_order_release);
  state->told.notify_waiters();
}

void PoolManager::forget_broken(Put put) {
  const ServerId id = put.backend.server_id;
  auto it = servers_.find(id);
  if (it == servers_.end()) return;  // the backend closes here
  Server& server = it->second;
  server::instance::ServerInstance* instance = nullptr;
  if (put.backend.address == server.master.address()) {
    instance = &server.master;
  } else if (auto r = server.replicas.find(put.backend.address); r != server.replicas.end()) {
    instance = &r.value();
  }
  if (!instance) return;
  // Out of the books of the instance that gave it away, so that its count of
  // connections goes down with it; the place it frees is announced when it
  // has closed, and takes waiting at the maximum get it.
  if (!put.backend.slot) put.backend.slot = server::shared::Slot(instance->shared());
  instance->in_use().update(instance->shared()->remove_from_given_away(put.backend.id));
}

bool PoolManager::queued_for_backend(ServerId id) const {
  auto it = queue_.find(id);
  return it != queue_.end() && !it->second.empty();
}

PoolManager::Server* PoolManager::find_server(std::string_view username, std::string_view database) {
  auto found = by_user_db_.find(UserDbView{username, database});
  if (found == by_user_db_.end()) return nullptr;
  auto it = servers_.find(found->second);
  return it == servers_.end() ? nullptr : &it->second;
}

std::size_t PoolManager::waiting_takes() const noexcept {
  std::size_t total = 0;
  for (const auto& [id, q] : queue_) total += q.size();
  return total;
}

void PoolManager::publish_waiting_takes(std::size_t n) {
  queue_gauge_.update(n);
  waiting_takes_->store(n, std::memory_order_relaxed);
}

void PoolManager::answer(rt::oneshot::Sender<TakeAnswer>& reply, server::TakenBackend taken, Server& server,
                         bool warn) {
  const bool replica = taken.backend_type == server::BackendType::Replica;
  // A primary's backend may come back on the client's side.
  std::shared_ptr<const fast_path::Route> route;
  if (!replica) {
    if (auto it = published_.find(server.id()); it != published_.end()) route = it->second.route;
  }
  auto sent = reply.send(TakeAnswer(
      handler::BackendSocketHandler(std::move(taken.backend), put_tx_, replica, taken.for_replica, std::move(route))));
  if (sent) {
    if (warn) LOG_DEBUG(kTarget, "Backend sent to the requester");
    return;
  }
  if (warn) LOG_WARN(kTarget, "Unable to send a backend to the requester");
  server.return_back(Put{std::move(*sent.error()).into_backend(), false, false});
}

std::optional<PoolManager::WaitingTake> PoolManager::process_take(Take take) {
  Server* server = find_server(take.username ? take.username->view() : std::string_view(),
                               take.database ? take.database->view() : std::string_view());
  if (!server) {
    LOG_DEBUG(kTarget, "No backend for user {}, db {}", quoted_name(take.username ? take.username->view() : ""),
              quoted_name(take.database ? take.database->view() : ""));
    (void)take.reply.send(std::unexpected(NoBackendForUserDb{take.username, take.database}));
    return std::nullopt;
  }
  const bool replica = cluster_.use_replica(take.kind);
  // Counted before the try, so that a give-back on a client's side either
  // lands before it (and is found) or sees the count after its push (and
  // rings `slot_freed` for the take queued here).
  fast_path::ServerState* state = fast_state(server->id());
  if (state) state->waiting.fetch_add(1, std::memory_order_seq_cst);
  auto popped = server->try_pop(replica, std::move(take.client));
  if (popped) {
    if (state) state->waiting.fetch_sub(1, std::memory_order_seq_cst);
    answer(take.reply, std::move(*popped), *server, true);
    return std::nullopt;
  }
  LOG_DEBUG(kTarget, "No free backends at the moment");
  take.client = std::move(popped.error());
  // Rewritten to the route already decided.
  take.kind = replica ? StatementKind::readonly() : StatementKind::master();
  return WaitingTake{server->id(), std::move(take)};
}

rt::Task<void> PoolManager::queue_take(WaitingTake waiting) {
  const bool replica = waiting.take.kind.is_readonly();
  if (auto it = servers_.find(waiting.server); it != servers_.end()) {
    co_await it->second.enqueue_connections(replica ? 0 : 1, replica ? 1 : 0);
  }
  queue_[waiting.server].push_back(std::move(waiting.take));
  publish_waiting(waiting.server);
  publish_waiting_takes(waiting_takes());
}

void PoolManager::process_takes_queue() {
  for (auto& [id, q] : queue_) {
    if (q.empty()) continue;
    auto it = servers_.find(id);
    if (it == servers_.end()) {
      LOG_DEBUG(kTarget, "The server #{} is gone", id);
      while (!q.empty()) (void)q.pop_front();  // their requesters see the manager as unavailable
      continue;
    }
    Server& server = it->second;
    while (!q.empty()) {
      Take& front = q.front();
      if (front.reply.is_closed()) {
        (void)q.pop_front();
        continue;
      }
      const bool replica = cluster_.use_replica(front.kind);
      auto popped = server.try_pop(replica, std::move(front.client));
      if (!popped) {
        // Still the front of its queue: the rest keeps its order and waits.
        front.client = std::move(popped.error());
        break;
      }
      Take take = q.pop_front();
      answer(take.reply, std::move(*popped), server, false);
    }
    publish_waiting(id);
  }
  publish_waiting_takes(waiting_takes());
}

void PoolManager::settle_values_coming() {
  std::erase_if(values_coming_, [this](ServerId id) {
    fast_path::ServerState* state = fast_state(id);
    auto it = servers_.find(id);
    if (!state || !state->values_coming.load(std::memory_order_acquire)) return true;
    // A login that came with a standby's values, or none at all (refused,
    // given up), tells nothing more: the clients waiting for it go on. One
    // on its way here has left the attempts but still travels.
    if (it != servers_.end()) {
      const auto& shared = *it->second.master.shared();
      if (shared.attempts_count() + shared.travelling() != 0) return false;
    }
    state->values_coming.store(false, std::memory_order_release);
    state->told.notify_waiters();
    return true;
  });
}

bool PoolManager::update_server_state(const cluster::up_down_reporter::ServerState& state) {
  bool came_up_with_takes = false;
  auto apply = [&](server::instance::ServerInstance& instance, ServerId id) {
    const bool came_up = instance.down && !state.down;
    instance.down = state.down;
    if (came_up && queued_for_backend(id)) came_up_with_takes = true;
  };
  for (auto& [id, server] : servers_) {
    if (server.master.address() == state.address) apply(server.master, id);
    if (auto it = server.replicas.find(state.address); it != server.replicas.end()) apply(it.value(), id);
  }
  publish_down_flags();
  return came_up_with_takes;
}

rt::Task<bool> PoolManager::process_cluster_event(cluster::ClusterEvent event) {
  auto& value = event.value();
  if (std::holds_alternative<cluster::ClusterEvent::Terminated>(value)) {
    LOG_ERROR(kTarget, "cluster was terminated. reinitialization...");
    auto built = co_await unless_shutdown(cluster::Cluster::init(config_.cluster), shutdown_);
    // Stopping: the main loop sees the shutdown next.
    if (!built) co_return true;
    auto& fresh = *built;
    if (!fresh) {
      LOG_ERROR(kTarget, "error reinitializating cluster: {}", base::chain_form(fresh.error()));
      // The pooler cannot serve without a back end: the task ends with this
      // error, so that the program stops with it rather than with success.
      failure_ = cluster_error(fresh.error());
      co_return false;
    }
    cluster_ = std::move(*fresh);
    co_await switch_over();
    co_return true;
  }
  if (std::holds_alternative<cluster::ClusterEvent::MasterDown>(value)) {
    LOG_WARN(kTarget, "Server {} detected to went down", master_);
    co_await switch_over();
    co_return true;
  }
  auto& changed = std::get<cluster::ClusterEvent::ReplicasChanged>(value);
  if (!load_balancer_) co_return true;
  LOG_INFO(kTarget, "replicas list updated: {}", cluster::replica_set_debug(changed.replicas));
  for (auto& [id, server] : servers_) server.update_replicas(changed.replicas);
  co_return true;
}

rt::Task<std::optional<server::server_address::ServerAddress>> master_unless_shutdown(cluster::Cluster& cluster,
                                                                                      ShutdownReceiver& shutdown) {
  // Joined after an abort: the search refers to the back end, which must
  // outlive it.
  co_return co_await unless_shutdown(cluster.master(), shutdown);
}

rt::Task<void> PoolManager::switch_over() {
  LOG_INFO(kTarget, "Starting a switch over");
  // The watch keeps its value; the next backend that reports a version
  // publishes it again.
  server_version_.reset();
  // The pairs' values were the old primary's: each is told again by its
  // first login on the new one.
  for (auto& [id, published] : published_) published.state->reported.store(nullptr, std::memory_order_release);
  // Takes and give-backs go through the manager until the servers have
  // moved: the primary the routes name is in doubt.
  invalidate_routes();
  auto found = co_await master_unless_shutdown(cluster_, shutdown_);
  if (!found) co_return;
  auto address = std::move(*found);
  // Stored before any server moves, so that a later primary-down line names it.
  master_ = address;
  for (auto& [id, server] : servers_) co_await server.switch_over(address, up_down_reporter_);
  publish_routes();
  // The values come with the logins the servers have just started there,
  // or with a restore of a backend they adopted (travelling meanwhile).
  values_coming_.clear();
  for (auto& [id, server] : servers_) {
    fast_path::ServerState* state = fast_state(id);
    const auto& shared = *server.master.shared();
    if (!state || shared.attempts_count() + shared.travelling() == 0) continue;
    state->values_coming.store(true, std::memory_order_release);
    values_coming_.push_back(id);
  }
  // Takes that queued while the old primary was down wait for the new one,
  // which may already hold idle backends (a replica's, in load-balancer
  // mode) that no give-back will announce: they are served now.
  process_takes_queue();
  LOG_INFO(kTarget, "Switch over completed (new instance at {})", address);
}

rt::Task<void> PoolManager::shutdown_sequence() {
  LOG_INFO(kTarget, "Disabling all the servers and do not accept any requests for backends anymore");
  // Takes still in the channel are dropped unanswered; later takes fail at
  // once.
  take_rx_.close();
  while (take_rx_.try_recv()) {
  }
  shutdown_ = ShutdownReceiver{};
  queue_.clear();
  invalidate_routes();
  for (auto& [id, server] : servers_) server.disable();
  // From now on a released guard closes its backend itself.
  put_rx_.close();
  for (;;) {
    auto put = put_rx_.try_recv();
    if (!put) break;
    if (put->cancel) co_await server::cancel::cancel_request(put->backend, kShutdownCancelLimit, false);
    // The backend closes here.
  }
}

}  // namespace servers_pool::pool
