/*
 * Tracks the live clients and backends in one actor, a coroutine that owns both maps and works
 * through a channel of commands. The managers hand out registrations, and destroying one takes its
 * record out again. Backends register through a command and a reply, while client joins and leaves
 * are appended to a locked list that the actor folds into its map before it handles each command.
 * A backend's change of kind at its registered address goes through a shared atomic instead of the
 * channel. Changes also bump a sharded counter, which a snapshot compares with the count it last
 * saw to decide whether to ask the actor for new copies.
 */
#include "stats/statistics.hpp"

#include "base/log.hpp"

namespace stats {

namespace {
constexpr const char* kTarget = "stats";
}

Error terminated() { return Error(ErrorKind::Terminated, "Statistics backend has terminated"); }

// ---- registrations -------------------------------------------------------

ClientRegistration& ClientRegistration::operator=(ClientRegistration&& other) noexcept {
  // Without this check a self-move would unregister a client that is still meant to be registered.
  if (this != &other) {
    // The client held so far has to leave while id_ and changes_ still belong to it.
    unregister();
    id_ = other.id_;
    tx_ = std::move(other.tx_);
    changes_ = std::move(other.changes_);
  }
  return *this;
}

ClientRegistration::~ClientRegistration() { unregister(); }

// An empty tx_ marks a registration as ended, so after this the destructor records no leave.
void ClientRegistration::forget() noexcept { tx_ = CommandSender(); }

void ClientRegistration::unregister() noexcept {
  if (!tx_) return;
  CommandSender tx = std::move(tx_);
  tx_ = CommandSender();
  // Below the threshold the leave just waits in the list for whatever command comes next. From the
  // threshold on, a command is sent only to make the actor fold, which keeps the list from growing
  // while no other command arrives.
  if (changes_->leave(id_) < ClientChanges::kNudgeAt) return;
  // A gone actor has nothing to forget, and nobody takes the changes.
  if (!tx.send(Command{Command::FoldClients{}})) changes_->clear();
}

BackendRegistration& BackendRegistration::operator=(BackendRegistration&& other) noexcept {
  if (this != &other) {
    unregister();
    id_ = other.id_;
    tx_ = std::move(other.tx_);
    live_ = std::move(other.live_);
    // An atomic cannot be moved, so its value is copied. The assignment as a whole is not atomic
    // and needs both objects to itself.
    last_kind_.store(other.last_kind_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  return *this;
}

BackendRegistration::~BackendRegistration() { unregister(); }

void BackendRegistration::forget() noexcept { tx_ = CommandSender(); }

// A failed send is ignored: if the actor is gone, so are the maps the record would be removed
// from.
void BackendRegistration::unregister() noexcept {
  if (!tx_) return;
  (void)tx_.send(Command{Command::UnregisterBackend{id_}});
  tx_ = CommandSender();
}

void BackendRegistration::set_status(BackendStatus::Kind kind, const connection::addr::SocketAddr& address) const {
  // The shared slot holds a kind and a fixed address, so it can express neither an error text nor
  // another address. Those cases, and any status after the slot was detached, go by message below.
  if (live_ && kind != BackendStatus::Kind::Error && !live_->detached.load(std::memory_order_acquire) &&
      address == live_->address) {
    const auto k = static_cast<std::uint32_t>(kind);
    // The exchange returns the previous kind, so a repeat costs no refresh: Establishing to
    // Waiting bumps the counter, a second Waiting does not. The kind is stored before the bump, so
    // a snapshot prompted by the new count finds it.
    if (live_->kind.exchange(k, std::memory_order_acq_rel) != k) {
      live_->changes->bump();
    }
    return;
  }
  switch (kind) {
    case BackendStatus::Kind::Establishing:
      return set_status(BackendStatus::establishing(address));
    case BackendStatus::Kind::Error:
      return set_status(BackendStatus::error(address, {}));
    case BackendStatus::Kind::Waiting:
      return set_status(BackendStatus::waiting(address));
    case BackendStatus::Kind::Active:
      return set_status(BackendStatus::active(address));
  }
}

void BackendRegistration::set_status(BackendStatus status) const {
  if (live_ && status.kind() != BackendStatus::Kind::Error && !live_->detached.load(std::memory_order_acquire) &&
      status.address() == live_->address) {
    // The other overload comes back here only if the slot was detached in between. Nothing here
    // sets detached back to false, so the second pass takes the message path and the two cannot
    // call each other endlessly.
    return set_status(status.kind(), status.address());
  }
  // From here on snapshots show the actor's own record for this backend and ignore the kind left
  // in the slot.
  if (live_) live_->detached.store(true, std::memory_order_release);
  // Sent on the same channel as the unregister of our drop, so it is always
  // applied before it.
  const int kind = static_cast<int>(status.kind());
  // Only the kind is compared, not the address. After an Establishing, the calls Waiting, Waiting,
  // Active, Waiting send three commands, since the second Waiting finds its own kind already
  // stored.
  if (status.kind() != BackendStatus::Kind::Error &&
      last_kind_.exchange(kind, std::memory_order_relaxed) == kind) {
    return;
  }
  // An Error is sent even when repeated, as its text may differ. Noting its kind lets an Active
  // that follows it through, even if Active was also the last kind before it.
  if (status.kind() == BackendStatus::Kind::Error) last_kind_.store(kind, std::memory_order_relaxed);
  auto sent = tx_.send(Command{Command::SetBackendStatus{id_, std::move(status)}});
  if (!sent) LOG_WARN(kTarget, "Unable to change status of a backend.");
}

// ---- managers ------------------------------------------------------------

std::expected<ClientRegistration, Error> ClientsManager::join(ConnectionStats stats) const {
  // Checked first, so that a gone actor's list gets no record it could hold
  // until the next nudge finds the channel closed.
  if (tx_.is_closed()) return std::unexpected(terminated());
  const auto joined = changes_->join(std::move(stats));
  ClientRegistration registration(joined.id, tx_, changes_);
  if (joined.waiting >= ClientChanges::kNudgeAt && !tx_.send(Command{Command::FoldClients{}})) {
    // The actor went meanwhile: nobody takes the changes, nothing to undo.
    changes_->clear();
    // Otherwise the destructor of this registration would add a leave to the list that was just
    // cleared.
    registration.forget();
    return std::unexpected(terminated());
  }
  return registration;
}

// Does not wait for the actor: the id comes from the shared list, and the client enters the
// actor's map when the next command is handled.
rt::Task<std::expected<ClientRegistration, Error>> ClientsManager::register_client(ConnectionStats stats) const {
  co_return join(std::move(stats));
}

rt::Task<std::expected<ClientConnection, Error>> ClientsManager::wrap(connection::Connection connection) const {
  // The address is read before the connection is moved into the result. On refusal the connection
  // is dropped with this coroutine, which closes it.
  auto registration = join(ConnectionStats{connection.peer_address()});
  if (!registration) co_return std::unexpected(std::move(registration.error()));
  co_return ClientConnection{std::move(*registration), std::move(connection)};
}

rt::Task<std::expected<BackendRegistration, Error>> BackendsManager::register_backend(BackendStatus status) const {
  auto [reply, answer] = rt::oneshot::channel<BackendRegistration>();
  CommandSender tx = tx_;
  if (!tx.send(Command{Command::RegisterBackend{std::move(status), std::move(reply)}})) {
    co_return std::unexpected(terminated());
  }
  // The answer stays empty if the actor goes away with the command unanswered, so a successful
  // send alone does not mean the backend is registered.
  auto registration = co_await answer.recv();
  if (!registration) co_return std::unexpected(terminated());
  co_return std::move(*registration);
}

// ---- client changes ------------------------------------------------------

ClientChanges::Joined ClientChanges::join(ConnectionStats stats) {
  Joined joined{};
  {
    std::lock_guard lock(mutex_);
    // The id is taken under the same lock as the append, so the list stays in id order and no id
    // is given out twice.
    joined.id = next_id_++;
    joins_.push_back(Join{joined.id, std::move(stats)});
    joined.waiting = joins_.size() + leaves_.size();
  }
  // After the record is in: a snapshot asked for because the count moved
  // finds it.
  changes_->bump();
  return joined;
}

// A client knows its id only after its join was recorded, so a leave is taken in the same batch as
// its join or in a later one, never before it.
std::size_t ClientChanges::leave(ClientId id) {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mutex_);
    leaves_.push_back(id);
    waiting = joins_.size() + leaves_.size();
  }
  changes_->bump();
  return waiting;
}

// Swapping keeps the lock short and hands the caller's vectors over as the new lists. They must
// come in empty, or their contents would be taken again as new changes.
void ClientChanges::take(std::vector<Join>& joins, std::vector<ClientId>& leaves) {
  std::lock_guard lock(mutex_);
  joins_.swap(joins);
  leaves_.swap(leaves);
}

void ClientChanges::clear() noexcept {
  std::lock_guard lock(mutex_);
  joins_.clear();
  leaves_.clear();
}

// ---- change counter ------------------------------------------------------

namespace {
std::atomic<std::size_t> next_change_shard{0};
}  // namespace

void ChangeCounter::bump() noexcept {
  // Each thread picks a shard at its first bump and keeps it, for every counter it touches.
  // Threads are spread in turn, so they rarely contend for the same one until there are more
  // threads than shards.
  thread_local const std::size_t shard = next_change_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  shards_[shard].count.fetch_add(1, std::memory_order_release);
}

// The shards are not read at one instant, but they only grow, so a bump missed now shows up as a
// larger sum later. Shards of 2, 0 and 1 give 3, and one more bump anywhere gives 4.
std::uint64_t ChangeCounter::read() const noexcept {
  std::uint64_t sum = 0;
  for (const Shard& s : shards_) sum += s.count.load(std::memory_order_acquire);
  return sum;
}

// ---- snapshot ------------------------------------------------------------

rt::Task<void> Snapshot::update() {
  // Read before asking: a change applied between this read and the request is
  // already in the copies and only causes one more refresh later.
  const std::uint64_t seen = changes_->read();
  if (seen == version_) co_return;
  // Noted before the answer arrives. If the actor turns out to be gone, the old copies stay, and
  // another request is made only once the counter has moved again.
  version_ = seen;
  refreshed_at_ = Clock::now();

  auto [reply, answer] = rt::oneshot::channel<SnapshotData>();
  if (!tx_.send(Command{Command::TakeSnapshot{std::move(reply)}})) {
    LOG_ERROR(kTarget, "Statistics update failed: {}", terminated().message);
    co_return;
  }
  auto data = co_await answer.recv();
  if (!data) {
    LOG_ERROR(kTarget, "Statistics update failed: {}", terminated().message);
    co_return;
  }
  data_ = std::move(*data);
}

std::vector<connection::addr::SocketAddr> Snapshot::clients() const {
  std::vector<connection::addr::SocketAddr> out;
  out.reserve(data_.clients.size());
  for (const auto& [id, record] : data_.clients) out.push_back(record.address);
  return out;
}

std::vector<BackendStatus> Snapshot::backends() const {
  std::vector<BackendStatus> out;
  out.reserve(data_.backends.size());
  for (const auto& [id, status] : data_.backends) out.push_back(status);
  return out;
}

// ---- actor ---------------------------------------------------------------

Statistics::Statistics()
    : changes_(std::make_shared<ChangeCounter>()), client_changes_(std::make_shared<ClientChanges>(changes_)) {
  // Commands sent before run() starts wait in this channel and are handled once it does.
  auto [tx, rx] = rt::mpsc::unbounded<Command>();
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

Snapshot Statistics::snapshots() const {
  return Snapshot(SnapshotData{backends_, clients_}, tx_, changes_, changes_->read());
}

namespace {

// The running actor: the state and the next backend id.
class Actor {
 public:
  explicit Actor(BackendsMap backends, ClientsMap clients, std::shared_ptr<ChangeCounter> changes,
                 std::shared_ptr<ClientChanges> client_changes, CommandSender tx)
      : backends_(std::move(backends)), clients_(std::move(clients)), changes_(std::move(changes)),
        client_changes_(std::move(client_changes)), tx_(std::move(tx)) {}

  // Applies the clients that joined and left since the last command (each
  // counted its change when it was made). Joins first: a leave in the batch
  // may be of a join in the same batch.
  void fold_clients() {
    client_changes_->take(joins_, leaves_);
    for (auto& join : joins_) clients_.insert_or_assign(join.id, std::move(join.stats));
    // With joins 4 and 5 and leaves 3 and 5, the map gains 4 and 5 and then loses 3 and 5. Erasing
    // first would leave 5 in the map for good.
    for (const ClientId id : leaves_) clients_.erase(id);
    // The next take() swaps these vectors into the shared list, so anything left here would be
    // folded a second time.
    joins_.clear();
    leaves_.clear();
  }

  void handle(Command::FoldClients&) {}  // folded before every command
  void handle(Command::RegisterBackend& c) {
    const BackendId id = next_backend_++;
    auto live = std::make_shared<LiveStatus>(c.status.kind(), c.status.address(), changes_);
    live_.insert_or_assign(id, live);
    backends_.insert_or_assign(id, std::move(c.status));
    auto undelivered = c.reply.send(BackendRegistration(id, tx_, std::move(live)));
    // The requester gave up, so the registration is taken back whole and not counted as a change.
    // The id can be reused because no other command ran since it was taken.
    if (!undelivered) {
      LOG_WARN(kTarget, "Unable to send backend registration");
      backends_.erase(id);
      live_.erase(id);
      --next_backend_;
      // Its destructor would otherwise queue an unregister for this id. If id 0 was undelivered
      // and the next backend got 0 again, that command would remove the new backend.
      undelivered.error().forget();
      return;
    }
    changed();
  }
  void handle(Command::SetBackendStatus& c) {
    backends_.insert_or_assign(c.id, std::move(c.status));
    changed();
  }
  void handle(Command::UnregisterBackend& c) {
    live_.erase(c.id);
    if (backends_.erase(c.id) != 0) changed();
  }
  void handle(Command::TakeSnapshot& c) {
    if (!c.reply.send(SnapshotData{current_backends(), clients_})) LOG_WARN(kTarget, "Unable to send snapshot");
  }

 private:
  void changed() noexcept { changes_->bump(); }

  // The records with the kinds their registrations stored since.
  BackendsMap current_backends() const {
    // Works on a copy, so backends_ keeps the status last received by command. A backend
    // registered as Establishing whose slot now says Active is shown as Active, while its stored
    // record stays Establishing.
    BackendsMap out = backends_;
    for (const auto& [id, live] : live_) {
      if (live->detached.load(std::memory_order_acquire)) continue;
      auto it = out.find(id);
      if (it == out.end()) continue;
      const auto kind = static_cast<BackendStatus::Kind>(live->kind.load(std::memory_order_acquire));
      switch (kind) {
        case BackendStatus::Kind::Establishing:
          it->second = BackendStatus::establishing(live->address);
          break;
        case BackendStatus::Kind::Waiting:
          it->second = BackendStatus::waiting(live->address);
          break;
        case BackendStatus::Kind::Active:
          it->second = BackendStatus::active(live->address);
          break;
        case BackendStatus::Kind::Error:
          break;  // only ever sent
      }
    }
    return out;
  }

  BackendsMap backends_;
  // Each slot is shared with the backend's registration, which writes it from its own thread while
  // the actor reads it.
  std::unordered_map<BackendId, std::shared_ptr<LiveStatus>> live_;
  ClientsMap clients_;
  std::shared_ptr<ChangeCounter> changes_;
  std::shared_ptr<ClientChanges> client_changes_;
  // Kept for their capacity, which goes back and forth with the lists'.
  std::vector<ClientChanges::Join> joins_;
  std::vector<ClientId> leaves_;
  CommandSender tx_;  // the source of every backend registration's sender
  BackendId next_backend_ = 0;
};

}  // namespace

rt::Task<void> Statistics::run(Statistics self) {
  Actor actor(std::move(self.backends_), std::move(self.clients_), std::move(self.changes_),
              std::move(self.client_changes_), std::move(self.tx_));
  rt::mpsc::Receiver<Command> rx = std::move(self.rx_);
  for (;;) {
    auto command = co_await rx.recv();
    if (!command) co_return;  // every sender is gone
    // Comes before the dispatch, so a snapshot request already sees the joins and leaves recorded
    // before it.
    actor.fold_clients();
    // The overload is chosen by the command's type, so a new kind of command does not compile
    // until Actor has a handle() for it.
    std::visit([&](auto& c) { actor.handle(c); }, command->value);
  }
}

}  // namespace stats
