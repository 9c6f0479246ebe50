/*
 * Builds IoError values from errno numbers and std::error_code, and recovers one from a chain of
 * wrapped errors. io_error_from passes system and generic codes to io_error_from_errno, which gets
 * the kind from kind_of_errno and keeps the number in os_code. io_error_in walks the ErrorNode
 * links that wrapping leaves behind.
 */
#include "base/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace base {

namespace {
IoKind kind_of_errno(int e) {
  switch (e) {
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case EPIPE: return IoKind::BrokenPipe;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EAGAIN: return IoKind::WouldBlock;
    case EINTR: return IoKind::Interrupted;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINVAL: return IoKind::InvalidInput;
    default: return IoKind::Other;
  }
}
}  // namespace

IoError io_error_from_errno(int err) {
  char buf[256];
  // This relies on the GNU strerror_r, which returns the text and may leave buf untouched, so read
  // the result and not buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  IoError e(kind_of_errno(err), fmt::format("{} (os error {})", text, err));
  e.os_code = err;
  return e;
}

std::optional<IoError> io_error_in(const Source& chain) {
  const ErrorNode* found = nullptr;
  for (const ErrorNode* n = chain.get(); n != nullptr; n = n->source.get()) {
    // A negative io_kind marks a node without an I/O error. The walk goes on after a match, so the
    // node nearest the root cause wins.
    if (n->io_kind >= 0) found = n;
  }
  if (found == nullptr) return std::nullopt;
  IoError e(static_cast<IoKind>(found->io_kind), found->message, found->source);
  e.os_code = found->os_code;
  return e;
}

IoError io_error_from(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_error_from_errno(ec.value());
  }
  // Asio reports end of stream in its misc category as value 2 ("End of file").
  if (ec.category().name() == std::string_view("asio.misc") && ec.value() == 2) return early_eof();
  return IoError(IoKind::Other, ec.message());
}

}  // namespace base
