#pragma once
// Taking a backend from the pool for a batch, within the client wait limit.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "postgre_sql_errors/error.hpp"
#include "rt/task.hpp"
#include "servers_pool/handler/pool_handler.hpp"
#include "servers_pool/pool/no_backend.hpp"
#include "servers_pool/statement_kind.hpp"

namespace relay::obtain {

enum class ObtainErrorKind : std::uint8_t {
  ObtainTimeout,  // "Timeout {} expired"
  NoSuchBackend,  // "No backend for requested user and database"
  Unavailable,    // "No backend is available"
};

struct ObtainError : base::Error<ObtainErrorKind> {
  using base::Error<ObtainErrorKind>::Error;
  std::chrono::nanoseconds duration{0};                           // ObtainTimeout
  std::optional<servers_pool::pool::NoBackendForUserDb> no_backend;  // NoSuchBackend

  std::string_view description() const noexcept;
  std::string debug() const;
  // FATAL 58000 "Unable to obtain a backend" with the variant's detail; the
  // texts are static.
  postgre_sql_errors::PostgreErrorBorrowed to_postgre_error() const;
};

ObtainError obtain_timeout(std::chrono::nanoseconds duration);
ObtainError no_such_backend(servers_pool::pool::NoBackendForUserDb source);
ObtainError unavailable();

}  // namespace relay::obtain
