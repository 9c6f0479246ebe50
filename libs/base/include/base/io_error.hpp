#pragma once
// I/O errors, with the kinds the protocol code distinguishes.
#include <optional>
#include <string>
#include <system_error>

#include "base/error.hpp"

namespace base {

enum class IoKind : int {
  UnexpectedEof,     // "early eof" and friends
  WriteZero,         // "failed to write whole buffer"
  InvalidInput,
  InvalidData,
  TimedOut,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  BrokenPipe,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NotFound,
  PermissionDenied,
  WouldBlock,
  Interrupted,
  Other,
};

using IoError = Error<IoKind>;

inline IoError early_eof() { return IoError(IoKind::UnexpectedEof, "early eof"); }
inline IoError write_zero() { return IoError(IoKind::WriteZero, "failed to write whole buffer"); }
inline IoError io_error(IoKind kind, std::string text) { return IoError(kind, std::move(text)); }

// The deepest I/O error in a cause chain (the one nearest the system call),
// with its kind and OS error number; none when the chain holds no I/O error.
std::optional<IoError> io_error_in(const Source& chain);

// An OS error: its kind from the errno, its text "<strerror> (os error N)".
IoError io_error_from_errno(int err);
// An error code from Asio or the standard library: system-category codes are
// rendered as OS errors; EOF becomes "early eof"; others use their message.
IoError io_error_from(const std::error_code& ec);

}  // namespace base
