#include <cstdlib>
#include <limits>

#include "arena_state.hpp"
#include "base/log.hpp"
#include "human_byte_size/human_size.hpp"
#include "rt/select.hpp"

namespace async_fixed_arena {

namespace {
constexpr const char* kTarget = "async_fixed_arena";
}

Error layout_error() { return Error(ErrorKind::Layout, "Can't make layout for the storage"); }
Error allocation_error() { return Error(ErrorKind::Allocation, "Can't allocate storage"); }

AutoClean::~AutoClean() { std::free(block_); }

// ---- Chunk ---------------------------------------------------------------

Chunk& Chunk::operator=(Chunk&& other) noexcept {
  if (this != &other) {
    release();
    buffer_ = std::exchange(other.buffer_, nullptr);
    size_ = other.size_;
    arena_ = std::move(other.arena_);
  }
  return *this;
}

void Chunk::release() noexcept {
  if (!buffer_) return;
  arena_->release(std::exchange(buffer_, nullptr));
  // The arena (and its storage) may go with this last reference.
  arena_.reset();
}

// ---- Arena ---------------------------------------------------------------

void Arena::release(std::uint8_t* buffer) noexcept {
  free_->push_until_done(InternalChunk{buffer});
  // Pairs with the fence in acquire(): either a waiter that counted itself
  // sees this chunk when it looks again, or we see its count and wake it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_relaxed) != 0) returned_.notify_one();
}

// What a waiting acquisition waits on: a wake-up from a returned chunk. Once
// linked for a wake-up it looks at the free list again, so that a chunk
// returned between the failed attempt and the link is never missed (a stored
// wake-up alone cannot cover two chunks returned in that window).
class Arena::ChunkReturned {
 public:
  // A chunk taken while arming, or none: woken, look again.
  using result_type = std::optional<InternalChunk>;

  ChunkReturned(Arena* arena, rt::Notify::Source notify) noexcept : arena_(arena), notify_(notify) {}
  ChunkReturned(ChunkReturned&& other) noexcept
      : arena_(other.arena_), notify_(other.notify_), taken_(std::exchange(other.taken_, std::nullopt)) {}
  ChunkReturned& operator=(ChunkReturned&&) = delete;
  ~ChunkReturned() {
    if (taken_) arena_->release(taken_->buffer);
  }

  std::optional<result_type> poll(rt::detail::WaitNode& node) {
    if (taken_) {
      // A wake-up that reached us meanwhile belongs to someone else.
      notify_.disarm(node);
      return result_type(std::exchange(taken_, std::nullopt));
    }
    if (notify_.poll(node)) return result_type(std::nullopt);
    return std::nullopt;
  }
  bool arm(rt::detail::WaitNode& node) {
    if (notify_.arm(node)) return true;
    taken_ = arena_->free_->pop();
    return taken_.has_value();
  }
  void disarm(rt::detail::WaitNode& node) noexcept { notify_.disarm(node); }

 private:
  Arena* arena_;
  rt::Notify::Source notify_;
  std::optional<InternalChunk> taken_;
};

rt::Task<Chunk> Arena::acquire() {
  std::shared_ptr<Arena> self = shared_from_this();
  for (;;) {
    if (auto c = free_->pop()) co_return Chunk(c->buffer, chunk_size_, std::move(self));

    const std::uint64_t queue = waiters_.fetch_add(1, std::memory_order_seq_cst) + 1;
    // Leaves the count as it was on every way out, cancellation included.
    struct Counted {
      std::atomic<std::uint64_t>& waiters;
      ~Counted() { waiters.fetch_sub(1, std::memory_order_relaxed); }
    } counted{waiters_};
    std::atomic_thread_fence(std::memory_order_seq_cst);
    LOG_TRACE(kTarget, "No free memory chunks (queue = {})", queue);
    queue_gauge_.update(queue);

    auto woken = co_await rt::select(ChunkReturned(this, returned_.notified_source()));
    if (auto& taken = std::get<0>(woken)) co_return Chunk(taken->buffer, chunk_size_, std::move(self));
    // Woken: another task may take the chunk first; then we count ourselves again.
  }
}

// ---- ArenaRef ------------------------------------------------------------

std::expected<ArenaRef, Error> ArenaRef::create(std::size_t chunk_size, std::size_t count) {
  using human_byte_size::HumanSize;
  using human_byte_size::Unit;
  if (chunk_size == 0 || count == 0) return std::unexpected(layout_error());
  if (chunk_size > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / count) {
    return std::unexpected(layout_error());
  }
  const std::size_t total = chunk_size * count;

  auto* block = static_cast<std::uint8_t*>(std::calloc(total, 1));
  LOG_INFO(kTarget, "Allocated {} chunks of size = {} each, {} in total", count, HumanSize(chunk_size, Unit::Auto),
           HumanSize(total, Unit::Auto));
  if (!block) return std::unexpected(allocation_error());
  AutoClean storage(block);

  // Twice the room it needs keeps a push from lapping onto a cell that a
  // slow pop still holds.
  auto free = count > SIZE_MAX / 2 ? nullptr : FreeList<InternalChunk>::create(2 * count);
  if (!free) return std::unexpected(allocation_error());
  for (std::size_t i = 0; i < count; ++i) free->push(InternalChunk{block + i * chunk_size});

  auto gauge = metrics_collector::helper::Gauge::register_("async-fixed-arena.queue");
  return ArenaRef(std::make_shared<Arena>(std::move(storage), chunk_size, count, std::move(free), gauge));
}

std::optional<Chunk> ArenaRef::try_acquire() const noexcept { return arena_->try_acquire(); }
rt::Task<Chunk> ArenaRef::acquire() const { return arena_->acquire(); }
std::size_t ArenaRef::chunk_size() const noexcept { return arena_->chunk_size(); }
std::size_t ArenaRef::chunks_count() const noexcept { return arena_->count(); }
std::uint64_t ArenaRef::waiters() const noexcept { return arena_->waiters(); }

}  // namespace async_fixed_arena
