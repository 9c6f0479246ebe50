/*
 * Opens a thread's connection to the collector and sends registrations over it. The handshake has
 * a fixed order, because the reply to Hello names the ring and gives the length and batch size
 * needed to map it. The first step that fails ends the opening with a client error of its own
 * kind. On success the socket is kept beside the producer, since send writes later registrations
 * to it.
 */
#include "metrics_collector/ipc/sender.hpp"

#include <variant>

#include "base/log.hpp"
#include "ipc_spsc/protocol.hpp"
#include "ipc_spsc/spsc.hpp"

namespace metrics_collector::ipc::sender {

namespace client = ipc_spsc::client;
namespace protocol = ipc_spsc::protocol;

std::expected<Sender, client::Error> Sender::open(const ipc_spsc::domain_socket::UnixAddress& address,
                                                  std::optional<ipc_spsc::Deadline> deadline) {
  auto socket = ipc_spsc::domain_socket::connect_sync(address, deadline);
  if (!socket) return std::unexpected(client::domain_socket(socket.error().as_source()));

  if (auto sent = protocol::send::send_sync(socket->get(), protocol::Hello{}, deadline); !sent) {
    return std::unexpected(client::hello(sent.error().as_source()));
  }
  auto reply = protocol::receive::receive_sync(socket->get(), deadline);
  if (!reply) return std::unexpected(client::reply(reply.error().as_source()));

  if (const auto* wrong = std::get_if<protocol::WrongVersion>(&reply->value)) {
    return std::unexpected(client::version_mismatch(wrong->supported_version));
  }
  // WrongVersion has to be handled before this line: std::get throws std::bad_variant_access when
  // the variant holds another alternative.
  const auto& queue = std::get<protocol::QueueCreated>(reply->value);
  LOG_DEBUG("ipc_spsc::client", "Connected producer to a queue '{}', length = {}, batch_size = {}", queue.name,
            queue.length, queue.batch_size);
  auto producer = ipc_spsc::spsc::open_producer_impl(queue.name, queue.length, queue.batch_size);
  if (!producer) return std::unexpected(client::open_producer(queue.name, producer.error().as_source()));
  return Sender(std::move(*socket), std::move(*producer));
}

std::expected<void, client::Error> Sender::send(const metric_types::metric_meta::Meta& meta,
                                                std::optional<ipc_spsc::Deadline> deadline) {
  // A failure is reported but does not close the socket; the metric helper reacts by dropping the
  // whole Sender.
  if (auto sent = protocol::send::send_sync(socket_.get(), meta, deadline); !sent) {
    return std::unexpected(client::send_user_message(sent.error().as_source()));
  }
  return {};
}

}  // namespace metrics_collector::ipc::sender
