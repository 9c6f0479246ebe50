/*
 * Opens an existing shared-memory object and maps it as a ring for a producer. The steps run from
 * name checks through opening, layout and size checks to the mapping, and the first failure ends
 * them with its own kind of error. On success the producer receives the mapping together with the
 * function that unmaps it.
 */
#include "ipc_spsc/spsc.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/io_error.hpp"
#include "ipc_spsc/domain_socket.hpp"

namespace ipc_spsc::spsc {

namespace {

constexpr std::size_t kMaxName = 4096;

Error open_error(std::string_view name, const base::IoError& cause) {
  return Error(ErrorKind::SharedMemoryOpen, fmt::format("Unable to open a shared memory object at {}", name),
               cause.as_source());
}

// Gives munmap the form of a cleanup callback, dropping its result because the callback has no way
// to report one.
void unmap(void* base, std::size_t size) noexcept { ::munmap(base, size); }

}  // namespace

std::expected<mc_ring_buffer::Producer, Error> open_producer_impl(std::string_view name, std::uint64_t length,
                                                                  std::uint64_t batch_size) {
  // The longest accepted name has 4095 bytes, which leaves room for a terminator within 4096.
  if (name.size() >= kMaxName) {
    return std::unexpected(open_error(name, base::io_error(base::IoKind::InvalidInput, "path too long")));
  }
  // c_str() would end the name at the first null byte, so "/a\0b" would open "/a" instead.
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(
        open_error(name, base::io_error(base::IoKind::InvalidInput, "file name contained an unexpected NUL byte")));
  }
  Fd fd(::shm_open(std::string(name).c_str(), O_RDWR | O_CLOEXEC, 0));
  if (!fd) return std::unexpected(open_error(name, base::io_error_from_errno(errno)));

  // A zero length or batch size skips the computation and ends in the same error as a length
  // without a valid layout. For 1024 slots the size is 24640 bytes.
  const auto size = length == 0 || batch_size == 0 ? std::nullopt : mc_ring_buffer::ring_bytes(length);
  if (!size) {
    return std::unexpected(Error(ErrorKind::BufferDoesNotFit, "Unable to compute layout for the buffer",
                                 base::make_source(fmt::format("no ring of {} slots with batches of {} can be laid out",
                                                               length, batch_size))));
  }
  // Touching a page past the end of the object raises SIGBUS in this process,
  // so an object smaller than the ring it claims to hold is refused here.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(Error(ErrorKind::SharedMemoryStat,
                                 fmt::format("Unable to inspect the shared memory object at {}", name),
                                 base::io_error_from_errno(errno).as_source()));
  }
  // The sign is tested first, because a negative size would become a huge unsigned number and
  // pass. A larger object is accepted, but only the ring's bytes are mapped.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < *size) {
    return std::unexpected(Error(
        ErrorKind::ObjectTooSmall,
        fmt::format("The shared memory object at {} holds {} bytes, fewer than the {} bytes of a ring of {} slots", name,
                    st.st_size, *size, length)));
  }
  // MAP_SHARED makes the writes visible to other processes that map the object; a private mapping
  // would keep them here.
  void* base = ::mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) {
    return std::unexpected(
        Error(ErrorKind::Mmap, "Unable to map shared memory", base::io_error_from_errno(errno).as_source()));
  }
  // The descriptor closes here; the mapping stays valid without it.
  return mc_ring_buffer::Producer(base, *size, length, batch_size, &unmap);
}

}  // namespace ipc_spsc::spsc
