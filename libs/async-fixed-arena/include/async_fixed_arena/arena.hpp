#pragma once
// The pooler's one pool of message buffers: a single zero-filled block made
// at start-up and cut into chunks of one size. Client sessions take a chunk
// for their buffers and give it back by dropping it; when none is free they
// wait until one comes back. The arena bounds the memory of client traffic.
//
// A session that holds a backend must never wait for chunks that sessions
// waiting for a backend hold: those wait for it. So a reserve of chunks is
// kept for sessions that hold a backend (`set_reserve`); a session without
// one takes only from the rest (`try_acquire_unreserved`,
// `acquire_unreserved`).
//
//   auto arena = async_fixed_arena::ArenaRef::create(66'560, 3'150);
//   async_fixed_arena::Chunk chunk = co_await arena->acquire();
//   read_into(chunk.bytes());
//   // dropping `chunk` returns it and wakes one waiting session
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "rt/detail/wait.hpp"

namespace async_fixed_arena {

enum class ErrorKind {
  Layout,      // "Can't make layout for the storage"
  Allocation,  // "Can't allocate storage"
};
using Error = base::Error<ErrorKind>;

Error layout_error();
Error allocation_error();

class Arena;

// What the free list holds for every chunk that nobody holds.
struct InternalChunk {
  std::uint8_t* buffer;
};

// One borrowed chunk. Its holder alone reads and writes its bytes; dropping
// it gives it back to the arena (contents are not cleared). Keeps the arena
// alive while it exists.
class Chunk {
 public:
  Chunk(Chunk&& other) noexcept
      : buffer_(std::exchange(other.buffer_, nullptr)),
        size_(other.size_),
        unreserved_(other.unreserved_),
        arena_(std::move(other.arena_)) {}
  Chunk& operator=(Chunk&& other) noexcept;
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ~Chunk() { release(); }

  std::uint8_t* data() const noexcept { return buffer_; }
  std::size_t size() const noexcept { return size_; }
  std::span<std::uint8_t> bytes() const noexcept { return {buffer_, size_}; }

 private:
  friend class Arena;
  Chunk(std::uint8_t* buffer, std::size_t size, bool unreserved, std::shared_ptr<Arena> arena) noexcept
      : buffer_(buffer), size_(size), unreserved_(unreserved), arena_(std::move(arena)) {}
  void release() noexcept;

  std::uint8_t* buffer_;
  std::size_t size_;
  // Taken by a session without a backend: counts against the chunks beyond
  // the reserve until it is given back.
  bool unreserved_;
  std::shared_ptr<Arena> arena_;
};

// Frees the storage block when the arena goes away.
class AutoClean {
 public:
  explicit AutoClean(std::uint8_t* block) noexcept : block_(block) {}
  AutoClean(AutoClean&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  AutoClean& operator=(AutoClean&&) = delete;
  AutoClean(const AutoClean&) = delete;
  AutoClean& operator=(const AutoClean&) = delete;
  ~AutoClean();
  std::uint8_t* get() const noexcept { return block_; }

 private:
  std::uint8_t* block_;
};

// The shared handle every session holds; copies refer to the same arena.
//
// Chunks given back on a thread are kept for that thread's next
// acquisitions (at most `kThreadCacheDepth` per thread) while no task waits,
// so that a session's buffer is usually one still warm in the CPU's caches;
// the rest go to the shared free list, first in, first out. A kept chunk is
// still free: waiting tasks and `try_acquire` take it from any thread.
class ArenaRef {
 public:
  static constexpr std::size_t kThreadCacheDepth = 4;

  // Allocates chunk_size × count zero-filled bytes and logs
  // "Allocated {} chunks of size = {} each, {} in total". Both numbers must be
  // at least 1 (the configuration refuses anything else).
  static std::expected<ArenaRef, Error> create(std::size_t chunk_size, std::size_t count);

  // For a session that holds a backend. A free chunk at once, or none when
  // no chunk was free anywhere: the calling thread's kept chunks first, then
  // the free list, then those kept by other threads.
  std::optional<Chunk> try_acquire() const noexcept;
  // For a session that holds a backend. A free chunk, waiting when none is
  // free (with a reserve that covers every backend's windows, only for a
  // chunk on its way back). Never fails; cancelling the wait takes nothing.
  rt::Task<Chunk> acquire() const;
  // As `acquire`, but none once `deadline` has passed without a chunk.
  rt::Task<std::optional<Chunk>> acquire_until(rt::Clock::time_point deadline) const;

  // For a session that holds no backend: as `try_acquire`, but none while
  // such sessions hold every chunk beyond the reserve.
  std::optional<Chunk> try_acquire_unreserved() const noexcept;
  // For a session that holds no backend: waits until a chunk is free and
  // such sessions hold fewer than the chunks beyond the reserve. Never
  // fails; cancelling the wait takes nothing.
  rt::Task<Chunk> acquire_unreserved() const;
  // As `acquire_unreserved`, but none once `deadline` has passed without a
  // chunk.
  rt::Task<std::optional<Chunk>> acquire_unreserved_until(rt::Clock::time_point deadline) const;

  // Keeps `chunks` back for sessions that hold a backend, at most all but
  // one (the program sizes the arena so that this never clamps); the
  // reserve in force. Any thread, any time: a lower reserve wakes waiting
  // sessions; sessions without a backend that hold more than a higher one
  // allows keep their chunks until they give them back.
  std::size_t set_reserve(std::size_t chunks) const noexcept;
  std::size_t reserve() const noexcept;

  std::size_t chunk_size() const noexcept;
  std::size_t chunks_count() const noexcept;
  // Tasks waiting for a chunk right now.
  std::uint64_t waiters() const noexcept;

  const std::shared_ptr<Arena>& arena() const noexcept { return arena_; }

 private:
  explicit ArenaRef(std::shared_ptr<Arena> arena) noexcept : arena_(std::move(arena)) {}
  std::shared_ptr<Arena> arena_;
};

}  // namespace async_fixed_arena
