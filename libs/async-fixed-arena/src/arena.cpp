#include <algorithm>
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
    unreserved_ = other.unreserved_;
    arena_ = std::move(other.arena_);
  }
  return *this;
}

void Chunk::release() noexcept {
  if (!buffer_) return;
  arena_->release(std::exchange(buffer_, nullptr), unreserved_);
  // The arena (and its storage) may go with this last reference.
  arena_.reset();
}

// ---- Arena ---------------------------------------------------------------

namespace {

// The calling thread's cache of an arena: threads are numbered in the order
// in which they first ask, and share the caches round-robin beyond their
// count (sharing costs some contention on the entries, nothing else).
std::size_t this_thread_cache() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % Arena::kCaches;
  return index;
}

}  // namespace

// Who may see a chunk in a cache, and why no waiter sleeps while one sits
// there. A returner caches only after reading no waiter, and then reads the
// count again; a waiter adds itself to the count and only then looks
// through every cache (and later the free list, after linking itself for a
// wake-up). The cache store, the second read, the count and the look are
// sequentially consistent operations, so one of the two pairs comes first
// in their single total order:
//  - the returner's store before the waiter's count: the waiter's look,
//    later still, sees the chunk (unless someone has taken it already);
//  - the waiter's count before the returner's second read: that read sees
//    it, takes the chunk back out of the cache (unless someone has taken it
//    already) and pushes it onto the free list with a wake-up, as any
//    return made while someone waits.
// Either way the chunk reaches a taker or the free list, and a waiter that
// found nothing is woken by the push. Cache entries change hands with at
// least acquire-release ordering, so a chunk's bytes pass from one holder to
// the next as through the free list.
std::atomic<std::uint8_t*>* Arena::keep_here(std::uint8_t* buffer) noexcept {
  for (auto& entry : caches_[this_thread_cache()].chunks) {
    std::uint8_t* empty = nullptr;
    if (entry.load(std::memory_order_relaxed) == nullptr &&
        entry.compare_exchange_strong(empty, buffer, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      return &entry;
    }
  }
  return nullptr;
}

std::uint8_t* Arena::take_near() noexcept {
  // Last entry first: `keep_here` fills from the first, so this takes the
  // chunk given back last, as long as the entries fill and empty in turn.
  auto& entries = caches_[this_thread_cache()].chunks;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->load(std::memory_order_relaxed) == nullptr) continue;
    if (std::uint8_t* buffer = entry->exchange(nullptr, std::memory_order_acq_rel)) return buffer;
  }
  if (auto c = free_->pop()) return c->buffer;
  return nullptr;
}

std::uint8_t* Arena::take_anywhere() noexcept {
  for (auto& cache : caches_) {
    for (auto& entry : cache.chunks) {
      // Read first: a look through every cache writes only where it takes.
      if (entry.load(std::memory_order_seq_cst) == nullptr) continue;
      if (std::uint8_t* buffer = entry.exchange(nullptr, std::memory_order_seq_cst)) return buffer;
    }
  }
  // A chunk can leave a cache only for a taker or for the free list (see
  // above), so a chunk that was cached when this look began and was missed
  // is in the free list now.
  if (auto c = free_->pop()) return c->buffer;
  return nullptr;
}

void Arena::push_and_wake(std::uint8_t* buffer) noexcept {
  free_->push_until_done(InternalChunk{buffer});
  // Pairs with the fence in acquire(): either a waiter that counted itself
  // sees this chunk when it looks again, or we see its count and wake it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_relaxed) != 0) {
    // Either kind may wait (a waiter counts itself in both counts before it
    // looks): a wake-up of the other kind only makes a waiter look again.
    returned_.notify_one();
    if (unreserved_waiters_.load(std::memory_order_relaxed) != 0) unreserved_returned_.notify_one();
  }
}

void Arena::release(std::uint8_t* buffer, bool unreserved) noexcept {
  // The place goes back before the chunk does: a waiter that the chunk's
  // return wakes finds the place free too (or, meanwhile, both are taken).
  if (unreserved) unreserved_held_.fetch_sub(1, std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_relaxed) == 0) {
    if (auto* entry = keep_here(buffer)) {
      if (waiters_.load(std::memory_order_seq_cst) == 0) return;
      // A waiter came meanwhile and may have looked here before the chunk
      // arrived. Whatever the entry holds now goes to the free list (it may
      // be another thread's chunk when the cache is shared: that thread
      // moves its own the same way or finds the entry empty); an empty
      // entry means a taker has it already.
      buffer = entry->exchange(nullptr, std::memory_order_acq_rel);
      if (!buffer) return;
    }
  }
  push_and_wake(buffer);
}

std::optional<Chunk> Arena::try_acquire(const std::shared_ptr<Arena>& self) noexcept {
  std::uint8_t* buffer = take_near();
  if (!buffer) buffer = take_anywhere();
  if (!buffer) return std::nullopt;
  return Chunk(buffer, chunk_size_, false, self);
}

// Why a session that holds a backend never waits for a chunk that sessions
// waiting for a backend hold. The relay takes at most two chunks at once
// per session (a window each way); sessions without a backend take theirs
// here, counted against the chunks beyond the reserve, and the count keeps
// a chunk until it is given back, even when its session gets a backend
// meanwhile. With a reserve of two chunks per backend that can be held at
// once (B), when a session with a backend asks for a chunk, it holds at most
// one, the other B - 1 such sessions at most two each, and sessions without
// a backend at most the count - reserve chunks beyond the reserve (chunks
// held by sessions that got a backend counted in both): at most
// count - reserve + 2B - 1 < count chunks are held, so one is free. Its wait
// lasts only while that chunk is on its way back (between a holder's drop
// and the push). Sessions without a backend wait for places and chunks that
// sessions with a backend give back as their exchanges end, which no longer
// wait for them. A reserve clamped to the arena's size (all but one chunk)
// keeps the arena working: then sessions with a backend may wait for each
// other's chunks, which their exchanges give back, but still never for
// those of sessions without a backend beyond one.
//
// A session without a backend takes a chunk first and then a place for it
// (a failed claim puts the chunk back and wakes only sessions with a
// backend): a place claimed without a chunk and given back would send
// waiters waking each other in turn while nothing is free. The claim and
// the count of waiters are sequentially consistent, as are the return of a
// place (`release`) and the returner's read of the waiters: either a
// waiter's claim sees the place given back, or the returner sees the waiter
// and wakes one.
bool Arena::claim_unreserved() noexcept {
  std::size_t held = unreserved_held_.load(std::memory_order_relaxed);
  for (;;) {
    if (held >= unreserved_limit_.load(std::memory_order_relaxed)) {
      // Read again in the order that pairs with a return of a place.
      held = unreserved_held_.load(std::memory_order_seq_cst);
      if (held >= unreserved_limit_.load(std::memory_order_seq_cst)) return false;
    }
    if (unreserved_held_.compare_exchange_weak(held, held + 1, std::memory_order_seq_cst,
                                               std::memory_order_relaxed)) {
      return true;
    }
  }
}

void Arena::put_back(std::uint8_t* buffer) noexcept {
  free_->push_until_done(InternalChunk{buffer});
  // As in `push_and_wake`, for waiters with a backend only: one without
  // would find the places taken as this taker did (a returned place wakes
  // them itself).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_relaxed) != 0) returned_.notify_one();
}

std::uint8_t* Arena::take_unreserved(std::uint8_t* buffer) noexcept {
  if (buffer == nullptr) return nullptr;
  if (claim_unreserved()) return buffer;
  put_back(buffer);
  return nullptr;
}

std::optional<Chunk> Arena::try_acquire_unreserved(const std::shared_ptr<Arena>& self) noexcept {
  std::uint8_t* buffer = take_near();
  if (!buffer) buffer = take_anywhere();
  buffer = take_unreserved(buffer);
  if (!buffer) return std::nullopt;
  return Chunk(buffer, chunk_size_, true, self);
}

std::size_t Arena::set_reserve(std::size_t chunks) noexcept {
  const std::size_t reserve = std::min(chunks, count_ - 1);
  unreserved_limit_.store(count_ - reserve, std::memory_order_seq_cst);
  // More places: every waiter looks again (one that is about to link itself
  // claims again when it does).
  if (unreserved_waiters_.load(std::memory_order_seq_cst) != 0) unreserved_returned_.notify_waiters();
  return reserve;
}

// What a waiting acquisition waits on: a wake-up from a returned chunk. Once
// linked for a wake-up it looks at the free list again, so that a chunk
// returned between the failed attempt and the link is never missed (a stored
// wake-up alone cannot cover two chunks returned in that window). Chunks
// returned into a cache after the waiter counted itself go to the free list
// (see `release`).
class Arena::ChunkReturned {
 public:
  // A chunk taken while arming, or none: woken, look again.
  using result_type = std::optional<InternalChunk>;

  // `unreserved`: for a session without a backend, which claims a place
  // before it takes a chunk (and a taken chunk holds that place).
  ChunkReturned(Arena* arena, rt::Notify::Source notify, bool unreserved) noexcept
      : arena_(arena), notify_(notify), unreserved_(unreserved) {}
  ChunkReturned(ChunkReturned&& other) noexcept
      : arena_(other.arena_),
        notify_(other.notify_),
        unreserved_(other.unreserved_),
        taken_(std::exchange(other.taken_, std::nullopt)) {}
  ChunkReturned& operator=(ChunkReturned&&) = delete;
  ~ChunkReturned() {
    if (taken_) arena_->release(taken_->buffer, unreserved_);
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
    if (taken_ && unreserved_ && !arena_->take_unreserved(taken_->buffer)) taken_.reset();
    return taken_.has_value();
  }
  void disarm(rt::detail::WaitNode& node) noexcept { notify_.disarm(node); }

 private:
  Arena* arena_;
  rt::Notify::Source notify_;
  bool unreserved_;
  std::optional<InternalChunk> taken_;
};

rt::Task<Chunk> Arena::acquire(std::shared_ptr<Arena> self) {
  auto chunk = co_await acquire_until(std::move(self), rt::Clock::time_point::max());
  co_return std::move(*chunk);
}

rt::Task<Chunk> Arena::acquire_unreserved(std::shared_ptr<Arena> self) {
  auto chunk = co_await acquire_unreserved_until(std::move(self), rt::Clock::time_point::max());
  co_return std::move(*chunk);
}

rt::Task<std::optional<Chunk>> Arena::acquire_until(std::shared_ptr<Arena> self, rt::Clock::time_point deadline) {
  // `self` keeps the arena alive while this waits, should every handle go.
  const bool bounded = deadline != rt::Clock::time_point::max();
  for (;;) {
    if (std::uint8_t* buffer = take_near()) co_return Chunk(buffer, chunk_size_, false, std::move(self));
    if (std::uint8_t* buffer = take_anywhere()) co_return Chunk(buffer, chunk_size_, false, std::move(self));

    const std::uint64_t queue = waiters_.fetch_add(1, std::memory_order_seq_cst) + 1;
    // Leaves the count as it was on every way out, cancellation included.
    struct Counted {
      std::atomic<std::uint64_t>& waiters;
      ~Counted() { waiters.fetch_sub(1, std::memory_order_relaxed); }
    } counted{waiters_};
    // Pairs with the fence of `push_and_wake`.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Counted: a chunk cached before this look is found by it, one cached
    // after goes to the free list (see `release`).
    if (std::uint8_t* buffer = take_anywhere()) co_return Chunk(buffer, chunk_size_, false, std::move(self));
    LOG_TRACE(kTarget, "No free memory chunks (queue = {})", queue);
    queue_gauge_.update(queue);

    auto woken = co_await rt::select(ChunkReturned(this, returned_.notified_source(), false),
                                     rt::when(bounded, rt::until(deadline)));
    if (woken.index() == 1) co_return std::nullopt;
    if (auto& taken = std::get<0>(woken)) co_return Chunk(taken->buffer, chunk_size_, false, std::move(self));
    // Woken: another task may take the chunk first; then we count ourselves again.
  }
}

rt::Task<std::optional<Chunk>> Arena::acquire_unreserved_until(std::shared_ptr<Arena> self,
                                                                rt::Clock::time_point deadline) {
  const bool bounded = deadline != rt::Clock::time_point::max();
  for (;;) {
    std::uint8_t* found = take_near();
    if (!found) found = take_anywhere();
    if (std::uint8_t* buffer = take_unreserved(found)) co_return Chunk(buffer, chunk_size_, true, std::move(self));

    // Counted as a waiter of both kinds: the returns' wake-ups and cache
    // rule (see `release`) cover it as any waiter, and a returned place
    // wakes it.
    const std::uint64_t queue = waiters_.fetch_add(1, std::memory_order_seq_cst) + 1;
    unreserved_waiters_.fetch_add(1, std::memory_order_seq_cst);
    struct Counted {
      std::atomic<std::uint64_t>& waiters;
      std::atomic<std::uint64_t>& unreserved;
      ~Counted() {
        unreserved.fetch_sub(1, std::memory_order_relaxed);
        waiters.fetch_sub(1, std::memory_order_relaxed);
      }
    } counted{waiters_, unreserved_waiters_};
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (std::uint8_t* buffer = take_unreserved(take_anywhere())) {
      co_return Chunk(buffer, chunk_size_, true, std::move(self));
    }
    LOG_TRACE(kTarget, "No free memory chunks beyond the reserve (queue = {})", queue);
    queue_gauge_.update(queue);

    auto woken = co_await rt::select(ChunkReturned(this, unreserved_returned_.notified_source(), true),
                                     rt::when(bounded, rt::until(deadline)));
    if (woken.index() == 1) co_return std::nullopt;
    if (auto& taken = std::get<0>(woken)) co_return Chunk(taken->buffer, chunk_size_, true, std::move(self));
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

std::optional<Chunk> ArenaRef::try_acquire() const noexcept { return arena_->try_acquire(arena_); }
rt::Task<Chunk> ArenaRef::acquire() const { return arena_->acquire(arena_); }
std::optional<Chunk> ArenaRef::try_acquire_unreserved() const noexcept {
  return arena_->try_acquire_unreserved(arena_);
}
rt::Task<Chunk> ArenaRef::acquire_unreserved() const { return arena_->acquire_unreserved(arena_); }
rt::Task<std::optional<Chunk>> ArenaRef::acquire_until(rt::Clock::time_point deadline) const {
  return arena_->acquire_until(arena_, deadline);
}
rt::Task<std::optional<Chunk>> ArenaRef::acquire_unreserved_until(rt::Clock::time_point deadline) const {
  return arena_->acquire_unreserved_until(arena_, deadline);
}
std::size_t ArenaRef::set_reserve(std::size_t chunks) const noexcept { return arena_->set_reserve(chunks); }
std::size_t ArenaRef::reserve() const noexcept { return arena_->reserve(); }
std::size_t ArenaRef::chunk_size() const noexcept { return arena_->chunk_size(); }
std::size_t ArenaRef::chunks_count() const noexcept { return arena_->count(); }
std::uint64_t ArenaRef::waiters() const noexcept { return arena_->waiters(); }

}  // namespace async_fixed_arena
