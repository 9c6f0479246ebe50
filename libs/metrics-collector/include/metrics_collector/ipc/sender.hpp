#pragma once
// One thread's connection to the metrics collector: the Unix socket that
// carried the handshake and carries registrations, and the producer of the
// shared-memory ring that carries values. Used by exactly one thread.
#include <cstdint>
#include <expected>
#include <optional>

#include "ipc_spsc/client.hpp"
#include "ipc_spsc/domain_socket.hpp"
#include "mc_ring_buffer/producer.hpp"
#include "metric_types/metric_meta.hpp"

namespace metrics_collector::ipc::sender {

class Sender {
 public:
  // Connects, sends Hello, reads the Reply and maps the ring, all before the
  // one deadline. Either returns a ready Sender or releases what it took.
  static std::expected<Sender, ipc_spsc::client::Error> open(const ipc_spsc::domain_socket::UnixAddress& address,
                                                             std::optional<ipc_spsc::Deadline> deadline);

  // Sends a registration; the collector does not answer it.
  std::expected<void, ipc_spsc::client::Error> send(const metric_types::metric_meta::Meta& meta,
                                                    std::optional<ipc_spsc::Deadline> deadline);

  // Writes one slot; false when the ring is full and the value was dropped.
  bool push(std::uint64_t id, std::uint64_t kind, std::uint64_t value) noexcept {
    return producer_.push(id, kind, value);
  }

  // Destruction publishes unpublished slots, unmaps the ring (the object
  // stays, it is the collector's) and closes the socket.

 private:
  Sender(ipc_spsc::Fd socket, mc_ring_buffer::Producer producer) noexcept
      : socket_(std::move(socket)), producer_(std::move(producer)) {}

  ipc_spsc::Fd socket_;
  mc_ring_buffer::Producer producer_;
};

}  // namespace metrics_collector::ipc::sender
