#pragma once
// The errors of a collector connection as a whole: opening it (connect,
// handshake, ring) and sending registrations over it.
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace ipc_spsc::client {

enum class ErrorKind { DomainSocket, Hello, Reply, VersionMismatch, OpenProducer, SendUserMessage };
using Error = base::Error<ErrorKind>;

Error domain_socket(const base::Source& cause);
Error hello(const base::Source& cause);
Error reply(const base::Source& cause);
Error version_mismatch(std::uint64_t supported_version);
Error open_producer(std::string_view name, const base::Source& cause);
Error send_user_message(const base::Source& cause);

}  // namespace ipc_spsc::client
