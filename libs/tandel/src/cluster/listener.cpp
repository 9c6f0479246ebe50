// The listener node task: its main loop, the UDP step around the core's
// synchronous work, commands, and the node's end.

// g++ 12 at -O2 takes the value a one-shot send hands back (a NewNode inside
// an expected) for uninitialised; every NewNode field has an initialiser.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "tandel/cluster/listener.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "rt/select.hpp"
#include "tandel/invariant.hpp"
#include "tandel/udp/transport.hpp"

namespace tandel::cluster {
namespace {

constexpr const char* kTarget = "tandel::cluster";
constexpr const char* kInternal = "tandel::cluster::internal";

using commands::Command;
using events::Event;
using internal::Core;
using internal::Error;
using internal::ErrorKind;
using unix_ts::Timestamp;
namespace udp_rx = udp::receiver;

// Wall-clock time cut to whole milliseconds. A clock before 1970 throws: inside the node task that
// ends the task, while in run_listener_node it reaches the caller.
Timestamp now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (ms < 0) throw InvariantViolation("Time went backwards");
  return Timestamp::from_millis(ms);
}

// Renders the whole join answer on one line for the log. run_listener_node calls it before the
// answer is moved into Core::build. Doubled braces in the format string are fmt's escape for a
// single one.
std::string new_node_debug(const commands::NewNode& n) {
  std::string logs;
  for (const auto& l : n.logs) {
    if (!logs.empty()) logs += ", ";
    logs += l.debug();
  }
  std::string nodes;
  for (const auto& [id, m] : n.map.nodes) {
    if (!nodes.empty()) nodes += ", ";
    nodes += fmt::format("{}: {} {}", base::node_id_debug(id), m.to_string(), m.ip.to_string());
  }
  return fmt::format(
      "NewNode {{ node_id: {}, term: {}, applied_index: {}, logs: [{}], map: ClusterMap {{ leader: {}, nodes: {{{}}} }}, "
      "config: {} }}",
      base::node_id_debug(n.node_id), base::term_debug(n.term), base::log_index_debug(n.applied_index), logs,
      base::node_id_debug(n.map.leader), nodes, state::config::debug(n.config));
}

// A caller waiting to hear that its log entry was applied. The id carries the term as well as the
// index, because another leader's entry can later take the same index.
struct Pending {
  commands::LogId log;
  commands::Applied applied;
};

// The running node: it owns the core, the sending half of the transport and the channel ends. One
// task drives it and handles one input at a time, so core_ needs no lock. Every change to the core
// happens either in a UDP step or in a command.
class Cluster {
 public:
  Cluster(Core core, config::NodeConfig config, udp::Transport transport, udp_rx::Running running,
          rt::mpsc::Receiver<udp_rx::UdpReceiverEvent> udp_events, rpc::TapSender tap,
          rt::mpsc::UnboundedSender<Event> events)
      : core_(std::move(core)),
        config_(std::move(config)),
        socket_(std::move(transport.send_socket)),
        sender_(std::move(transport.sender)),
        running_(std::move(running)),
        udp_events_(std::move(udp_events)),
        tap_(std::move(tap)),
        events_(std::move(events)) {}
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Receiving is stopped first, then the group is left through the send socket, which is still
  // open because members are destroyed after this body. A failure can only be logged here.
  ~Cluster() {
    running_.stop();
    if (auto left = config_.udp.socket.leave_multicast(socket_); !left) {
      DUNVO_LOG(Error, kInternal, "error leaving multicast group: {}", left.error().message);
    }
  }

  // Takes one UDP event or one command per turn until the core is stopped. A UDP step is awaited
  // to its end, its flush included, before the next input is taken, so no command sees a
  // half-finished step. Waits still in `pending` when the loop ends are dropped with it.
  rt::Task<void> run(rt::mpsc::Receiver<Command> commands) {
    std::deque<Pending> pending;
    while (!core_.stopped) {
      auto input = co_await rt::select(rt::recv(udp_events_), rt::recv(commands));
      if (input.index() == 0) {
        auto event = std::move(std::get<0>(input));
        // The receive task and the ticker hold the sending side for as long as this node runs, so
        // a closed channel breaks an invariant. The exception is caught in node_task and ends the
        // node.
        if (!event) throw InvariantViolation("udp receiver is closed");
        auto step = co_await process_udp(std::move(*event));
        if (!step) {
          DUNVO_LOG(Error, kInternal, "{}", ::base::chain_form(step.error()));
          // Skips answer_pending for this turn. The waiting callers stay queued until a later step
          // succeeds, and the ticker's empty events keep steps coming.
          continue;
        }
        answer_pending(pending);
      } else {
        auto command = std::move(std::get<1>(input));
        // No value means that the last command sender is gone. Nobody can control the node any
        // more, so it ends in the same way as on a Stop command.
        if (!command) {
          DUNVO_LOG(Info, kInternal, "commands channel closed. stoping cluster node.");
          core_.stopped = true;
          emit(Event::Removed{});
          continue;
        }
        std::optional<Command> passed = std::move(*command);
        // While a leader change is under way, the command first goes through fail_if_write. An
        // empty result means that nothing is left to process.
        if (core_.change_leader) passed = Command::fail_if_write(std::move(*passed));
        if (passed) process_command(std::move(*passed), pending);
      }
    }
  }

 private:
  // The result is discarded on purpose: a caller that no longer listens for events must not stop
  // the node.
  void emit(Event event) { (void)events_.send(std::move(event)); }
  void emit_all(internal::Events& list) {
    for (auto& e : list) emit(std::move(e));
    list.clear();
  }

  // A snapshot of the state at the moment of the call. The values are positional, so their order
  // must match the fields of node::Node.
  node::Node header() const {
    const auto& s = core_.state;
    return node::Node{s.id,
                      s.commit_index,
                      s.applied_index,
                      s.logs.min_index,
                      s.current_leader(),
                      s.cluster.missing,
                      s.cluster.probe_failures};
  }

  // One step: report the received messages to the tap, run the core, publish its events, queue its
  // messages and flush. A tick takes the same path with empty lists. A single timestamp serves the
  // whole step, so all its timeouts are judged against the same instant.
  rt::Task<std::expected<void, Error>> process_udp(udp_rx::UdpReceiverEvent event) {
    const Timestamp at = now();
    // Asked first so that messages are not copied into events nobody reads.
    if (tap_.wanted()) {
      for (const auto& m : event.messages) tap_.send(rpc::RpcEvent{rpc::RpcEvent::Kind::Received, m.rpc, m.header});
    }
    std::optional<Error> hello_failed;
    // The core calls this during the step to answer a hello with the cluster map. The sink can
    // return only a bool, so the error itself is kept in hello_failed for the code after the step.
    const Core::HelloSink answer_hello = [&](const cluster_map::ClusterMap& map) {
      auto queued = sender_->push_system(rpc::SystemMessage{rpc::SystemMessage::ClusterMap{map}});
      if (queued) return true;
      hello_failed = internal::error(ErrorKind::UdpSend, queued.error().as_source());
      return false;
    };
    internal::Events list;
    auto result = core_.step(at, event.messages, event.system, list, answer_hello);
    // Published before the early-end check, so the events of a step that was cut short still reach
    // the caller.
    emit_all(list);
    // Dereferencing hello_failed relies on the core ending early only after the sink has returned
    // false. Nothing more is queued or flushed in this case.
    if (result.ended_early) co_return std::unexpected(std::move(*hello_failed));

    for (auto& r : result.replicated) sender_->push_back(std::move(r));
    for (auto& r : result.outgoing) {
      // Unlike push_back above, push returns its error, so a message that was dropped is not
      // reported to the tap as sent. A message that cannot be encoded ends the node, while other
      // failures cost just that message.
      auto queued = sender_->push(r);
      if (!queued) {
        if (queued.error().kind == udp::sender::UdpSenderErrorKind::RpcSerialization) {
          throw InvariantViolation("it's a bug: rpc serialization error");
        }
        // An earlier flush left the queue full: this message is lost, as a
        // resend of the log buffer would be.
        DUNVO_LOG(Error, "tandel::udp::sender", "rpc is dropped!: {}", queued.error().message);
        continue;
      }
      // Reported when queued, before the flush. The core does not change in between, so this
      // header equals the one flush encodes.
      if (tap_.wanted()) tap_.send(rpc::RpcEvent{rpc::RpcEvent::Kind::Sent, r, header()});
    }
    co_return co_await flush();
  }

  // Encodes the current header once, then sends until the queue is empty, waiting for writability
  // whenever the socket is full. After an error the unsent datagrams stay queued and go out with a
  // later flush, under the header encoded then.
  rt::Task<std::expected<void, Error>> flush() {
    const auto send_error = [](const udp::sender::UdpSenderError& e) {
      return std::unexpected(internal::error(ErrorKind::UdpSend, e.as_source()));
    };
    if (auto prepared = sender_->prepare(header()); !prepared) co_return send_error(prepared.error());
    for (;;) {
      auto progress = sender_->send_pending(socket_.fd());
      if (!progress) co_return send_error(progress.error());
      if (*progress == udp::sender::UdpSender::Progress::Done) co_return std::expected<void, Error>{};
      if (auto ready = co_await socket_.writable(); !ready) {
        co_return send_error(
            udp::sender::sender_error(udp::sender::UdpSenderErrorKind::Writable, ready.error().as_source()));
      }
    }
  }

  // Settles waits from the front of the queue up to the applied index. With entries 7 and 8 of
  // term 2 waiting and applied_index 7, entry 7 is answered and 8 stays. If the buffer now holds
  // an entry of term 3 at index 7, the caller's entry was replaced and it gets the error.
  void answer_pending(std::deque<Pending>& pending) {
    const auto& s = core_.state;
    while (!pending.empty() && pending.front().log.index <= s.applied_index) {
      Pending p = std::move(pending.front());
      pending.pop_front();
      // An entry already compacted away can no longer have its term checked: find gives null
      // below, and the caller gets the error.
      if (p.log.index < s.logs.min_index) {
        DUNVO_LOG(Error, "tandel::state::log_buffer",
                  "trying to get log#{}, minimum log in bufffer is #{}. replicate log index = {}", p.log.index,
                  s.logs.min_index, s.logs.replicate_index);
      }
      const auto* entry = s.logs.find(p.log.index);
      if (entry != nullptr && entry->term == p.log.term) {
        (void)p.applied.send(commands::AppliedResult(s.cluster.term));
      } else {
        (void)p.applied.send(std::unexpected(std::monostate{}));
      }
    }
  }

  // Copies every buffered entry, from min_index on, without the leader's private send times.
  std::vector<state::log_buffer::Log> all_entries() const {
    std::vector<state::log_buffer::Log> out;
    out.reserve(core_.state.logs.entries.size());
    for (const auto& e : core_.state.logs.entries) out.push_back(e.log);
    return out;
  }

  // Appends to the leader's own log. Events are published whether or not the append succeeded.
  std::expected<commands::LogId, Error> push(logs::ClusterLog payload) {
    internal::Events list;
    auto pushed = core_.push_log(std::move(payload), list);
    emit_all(list);
    return pushed;
  }

  // The common path of commands that become one log entry. The caller gets two answers: `reply` at
  // once with the entry's id, and `applied` later from answer_pending. A refused append settles
  // both immediately, so no wait is queued for an entry that does not exist.
  template <class C>
  void process_log(logs::ClusterLog payload, C& c, std::deque<Pending>& pending) {
    auto pushed = push(std::move(payload));
    if (pushed) {
      (void)c.reply.send(*pushed);
      pending.push_back({*pushed, std::move(c.applied)});
    } else {
      (void)c.reply.send(std::unexpected(std::move(pushed.error())));
      (void)c.applied.send(std::unexpected(std::monostate{}));
    }
  }

  // Runs one command to its end without suspending. Nothing goes out on the network here:
  // datagrams leave only through the flush of a UDP step. Reads are answered from this node's own
  // state, without asking the leader.
  void process_command(Command command, std::deque<Pending>& pending) {
    using L = logs::ClusterLog;
    auto& s = core_.state;
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, Command::Stop>) {
            emit(Event::Removed{});
            core_.stopped = true;
          } else if constexpr (std::is_same_v<C, Command::AddNode>) {
            const base::NodeId id = s.commit_index + 2;
            auto pushed = push(L::AddNode{id, c.role, c.ip});
            if (!pushed) {
              (void)c.reply.send(std::unexpected(std::move(pushed.error())));
              (void)c.applied.send(std::unexpected(std::monostate{}));
              return;
            }
            pending.push_back({*pushed, std::move(c.applied)});
            // Built after the append, so the copied log already contains the new AddNode entry.
            // The joining node starts from this value in run_listener_node.
            commands::NewNode answer{id, pushed->term, pushed->index, all_entries(), core_.cluster_map(),
                                     s.cluster.config};
            (void)c.reply.send(std::move(answer));
          } else if constexpr (std::is_same_v<C, Command::VarelReady>) {
            process_log(L::VarelReady{c.id, c.db_port, c.api_port}, c, pending);
          } else if constexpr (std::is_same_v<C, Command::VarelDown>) {
            process_log(L::VarelDown{c.id}, c, pending);
          } else if constexpr (std::is_same_v<C, Command::RemoveNode>) {
            process_log(L::RemoveNode{c.id}, c, pending);
          } else if constexpr (std::is_same_v<C, Command::LeaderReady>) {
            process_log(L::LeaderReady{c.id}, c, pending);
          } else if constexpr (std::is_same_v<C, Command::UpdateConfiguration>) {
            process_log(L::UpdateConfiguration{c.config}, c, pending);
          } else if constexpr (std::is_same_v<C, Command::SetLeader>) {
            // Computed once before the append, because the log entry and change_leader must name
            // the same term.
            const base::Term term = state::cluster::next_term(s.cluster.term);
            auto pushed = push(L::SetLeader{c.id, term});
            if (!pushed) {
              (void)c.reply.send(std::unexpected(std::move(pushed.error())));
              (void)c.applied.send(std::unexpected(std::monostate{}));
              return;
            }
            // Set only after the entry was accepted. From the next command on, run() sees it and
            // passes commands through fail_if_write for as long as it is set.
            core_.change_leader = internal::ChangeLeader{c.id, *pushed, term, std::nullopt};
            (void)c.reply.send(*pushed);
            pending.push_back({*pushed, std::move(c.applied)});
          } else if constexpr (std::is_same_v<C, Command::GetConfiguration>) {
            (void)c.reply.send(s.cluster.config);
          } else if constexpr (std::is_same_v<C, Command::UpdateVarelProbe>) {
            // Replaces the whole set without a log entry or a reply. Other nodes learn of it from
            // the header of the next flush.
            s.cluster.probe_failures = std::move(c.failed);
          } else if constexpr (std::is_same_v<C, Command::GetClusterMap>) {
            (void)c.reply.send(std::pair{s.id, core_.cluster_map()});
          } else if constexpr (std::is_same_v<C, Command::GetClusterInfo>) {
            (void)c.reply.send(commands::ClusterInfo{s.cluster.term, s.applied_index, all_entries(), s.cluster.config});
          }
        },
        command.value);
  }

  Core core_;
  config::NodeConfig config_;
  // Used for sending and, in the destructor, for leaving the group. The receive socket belongs to
  // the receive task.
  udp::socket::UdpSocket socket_;
  std::unique_ptr<udp::sender::UdpSender> sender_;
  udp_rx::Running running_;
  rt::mpsc::Receiver<udp_rx::UdpReceiverEvent> udp_events_;
  rpc::TapSender tap_;
  rt::mpsc::UnboundedSender<Event> events_;
};

// The whole life of the node as a spawned task. Parameters are taken by value because the
// coroutine outlives the function that spawns it. The tick period comes from the heartbeat
// interval: 1 s gives 500 ms, while 1 ms halves to 0 and is raised to 1 ms.
rt::Task<void> node_task(Core core, std::string answer_text, config::NodeConfig config, rpc::TapSender tap,
                         rt::mpsc::UnboundedSender<Event> events, rt::mpsc::Receiver<Command> commands) {
  try {
    DUNVO_LOG(Info, kInternal, "new node: {}", answer_text);
    // The sockets are opened here because they must be registered on a runtime thread.
    // run_listener_node does not wait for this, so its caller notices a failure only through the
    // log and the closed channels.
    auto transport = config.udp.init();
    if (!transport) {
      const Error e = internal::error(ErrorKind::UdpConfig, transport.error().as_source());
      DUNVO_LOG(Error, kTarget, "{}", ::base::chain_form(e));
      co_return;
    }
    // Half the heartbeat interval in whole milliseconds, at least 1 ms.
    const auto period = std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(core.start_config.heartbeat_interval) / 2,
        std::chrono::milliseconds(1));
    auto [udp_tx, udp_rx_] = rt::mpsc::channel<udp_rx::UdpReceiverEvent>(udp_rx::kEventBacklog);
    // Takes the receiving half out of the transport before the remainder moves into Cluster.
    auto running = udp_rx::UdpReceiver::run(std::move(transport->receiver), std::move(transport->receive_socket),
                                            std::move(udp_tx), period);
    Cluster cluster(std::move(core), std::move(config), std::move(*transport), std::move(running), std::move(udp_rx_),
                    std::move(tap), std::move(events));
    co_await cluster.run(std::move(commands));
  } catch (const InvariantViolation& e) {
    // Ends this task only: the event channel closes without a further event.
    DUNVO_LOG(Error, kTarget, "listener node ended: {}", e.what());
  }
}

}  // namespace

// Builds the core from the join answer, spawns the node task and returns the caller's ends of the
// channels. Only a failure to build the core is returned as an error. Once every command sender is
// dropped, the node stops.
std::expected<ListenerNode, internal::StartError> run_listener_node(commands::NewNode answer,
                                                                    config::NodeConfig config) {
  std::string text = new_node_debug(answer);
  auto built = Core::build(std::move(answer), config.ip, now());
  if (!built) return std::unexpected(std::move(built.error()));
  // Term, index and id are read now because the core is moved into the task below, and the last
  // log line still needs them.
  const base::Term term = built->state.logs.last_term();
  const base::LogIndex index = built->state.logs.last_index();
  // Serves the log lines only; it stays 0 when no member has the configured address.
  base::NodeId found = 0;
  for (const auto& [id, m] : built->members) {
    if (m.ip == config.ip) {
      found = id;
      break;
    }
  }
  auto [command_tx, command_rx] = rt::mpsc::unbounded<Command>();
  auto [event_tx, event_rx] = rt::mpsc::unbounded<Event>();
  auto [tap_tx, tap_rx] = rpc::make_tap();
  DUNVO_LOG(Info, kTarget, "starting listener node@{} with term#{} and index#{}.", found, term, index);
  rt::spawn(node_task(std::move(*built), std::move(text), std::move(config), std::move(tap_tx), std::move(event_tx),
                      std::move(command_rx)));
  DUNVO_LOG(Info, kTarget, "listener node@{} started with term#{} and commit index#{}", found, term, index);
  return ListenerNode{controller::ClusterCtl(std::move(command_tx)), std::move(event_rx), std::move(tap_rx)};
}

}  // namespace tandel::cluster
