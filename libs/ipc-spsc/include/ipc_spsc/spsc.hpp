#pragma once
// Mapping the collector's shared-memory ring. The collector creates the
// object; this side opens it read-write without creating it, checks that it
// is as large as the ring it was told about, and maps it.
#include <cstdint>
#include <expected>
#include <string_view>

#include "base/error.hpp"
#include "mc_ring_buffer/producer.hpp"

namespace ipc_spsc::spsc {

enum class ErrorKind { SharedMemoryOpen, SharedMemoryStat, ObjectTooSmall, BufferDoesNotFit, Mmap };
using Error = base::Error<ErrorKind>;

// Opens the object `name` and returns a producer over a ring of `length`
// slots that publishes every `batch_size` writes.
std::expected<mc_ring_buffer::Producer, Error> open_producer_impl(std::string_view name, std::uint64_t length,
                                                                  std::uint64_t batch_size);

}  // namespace ipc_spsc::spsc
