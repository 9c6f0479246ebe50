/*
 * Wraps a UDP descriptor in an Asio socket that is used for waiting alone; callers do the reads
 * and writes themselves through fd(). readable and writable need an adopted socket, since a
 * default-built or moved-from one has no Impl.
 */
#include "tandel/udp/socket.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tandel::udp::socket {

namespace asio = boost::asio;

struct UdpSocket::Impl {
  explicit Impl(asio::io_context& ctx) : socket(ctx) {}
  asio::ip::udp::socket socket;
};

namespace {
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

rt::Task<std::expected<void, ::base::IoError>> wait(UdpSocket::Impl* impl, asio::socket_base::wait_type type) {
  auto [ec] = co_await impl->socket.async_wait(type, kToken);
  // Thrown, not returned: receive_task logs returned errors and waits again, so cancellation has
  // to unwind it instead.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(::base::io_error_from(ec));
  co_return std::expected<void, ::base::IoError>{};
}
}  // namespace

UdpSocket::UdpSocket() noexcept = default;
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;
UdpSocket::~UdpSocket() = default;

// Takes over fd from the call on: it is closed on failure too, so the caller must not close it
// again.
std::expected<UdpSocket, ::base::IoError> UdpSocket::adopt(int fd, bool v6) {
  UdpSocket s;
  try {
    s.impl_ = std::make_unique<Impl>(rt::detail::current_context());
  } catch (...) {
    ::close(fd);
    throw;
  }
  boost::system::error_code ec;
  s.impl_->socket.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(::base::io_error_from(ec));
  }
  return s;
}

int UdpSocket::fd() const noexcept { return impl_ ? impl_->socket.native_handle() : -1; }

rt::Task<std::expected<void, ::base::IoError>> UdpSocket::readable() {
  return wait(impl_.get(), asio::socket_base::wait_read);
}

rt::Task<std::expected<void, ::base::IoError>> UdpSocket::writable() {
  return wait(impl_.get(), asio::socket_base::wait_write);
}

}  // namespace tandel::udp::socket
