#pragma once
// The errors that end the program: start-up failures and the end of a
// watched task. Each carries its context text and the chain of causes that
// the program's last words print.
#include <string>

#include "base/error.hpp"

namespace dunvo {

enum class AppErrorKind {
  LoadConfig,         // "Can't load configuration file {}"
  ConfigInconsistent, // "Configuration file {} is inconsistent"
  BuildingRuntime,    // "Building runtime"
  LogSetup,           // "Can't open log file `{}` for writing: {}"
  Arena,              // "Unable to allocate the buffer arena"
  ConnectionInvalid,  // "Connection #{} configuration (user {}, db {}) is invalid"
  PrepareUsers,       // "Prepare users authentications"
  Sigusr1,            // "Unable to set up a SIGUSR1 handler"
  InitPool,           // "Initializing connection pool"
  PoolStopped,        // "Connection pool stopped" (its cluster back end could not be built again)
  TlsAcceptor,        // "Unable to build a TLS acceptor"
  Controls,           // "Controls error"
  Accept,             // the accept task's own error
  TaskPanicked,       // "Task panicked: {}", "Task panicked with a message unknown"
  TaskCancelled,      // "Task cancelled"
};
using AppError = base::Error<AppErrorKind>;

// `text` over `cause` (anything with as_source(), or a Source).
template <class E>
AppError app_error(AppErrorKind kind, std::string text, const E& cause) {
  return AppError(kind, std::move(text), base::source_of(cause));
}

}  // namespace dunvo
