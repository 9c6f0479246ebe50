#pragma once
// One liveness check of an idle backend: "SELECT true" on its own
// connection, whose first value must be exactly "t".
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db_connection/single_value.hpp"
#include "rt/task.hpp"
#include "servers_pool/server/backend.hpp"

namespace servers_pool::server::heart_beat {

inline constexpr std::string_view kQuery = "SELECT true";
// A check that gets no complete answer within this time counts as failed: a
// server that stopped answering must not hold the backend, nor the instance's
// other idle backends waiting behind it.
inline constexpr std::chrono::seconds kCheckTimeLimit{10};

enum class ErrorKind {
  QueryFailed,      // "Simple query failed (SELECT true)"
  InvalidResponse,  // "Invalid response received to query SELECT true: \"f\"" (or NULL)
  TimedOut,         // "No response to query SELECT true within 10s"
};

struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  // InvalidResponse: the value received; none for NULL.
  std::optional<std::vector<std::uint8_t>> value;
};

Error query_failed(const protocol::async_simple_query::single_value::Error& cause);
Error invalid_response(std::optional<std::vector<std::uint8_t>> value);
Error timed_out(std::chrono::nanoseconds limit);

// The exchange alone, without a time limit. On failure the backend's
// connection is somewhere inside the answer and must be closed. A
// ParameterStatus in the answer is the server's own change of a setting:
// the backend hears it (`Backend::heard`).
rt::Task<std::expected<void, Error>> heart_beat_impl(backend::Backend& backend);
// The exchange within `limit`.
rt::Task<std::expected<void, Error>> heart_beat(backend::Backend& backend,
                                                std::chrono::nanoseconds limit = kCheckTimeLimit);

}  // namespace servers_pool::server::heart_beat
