#pragma once
// Steps of the handshake shared by its two source files.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "connection/connection.hpp"
#include "dunvo/auth_users.hpp"
#include "dunvo/handshake/error.hpp"
#include "dunvo/handshake/handshake.hpp"
#include "msg_relay/relay.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "scram_sha_256/server.hpp"

namespace dunvo::handshake::detail {

inline constexpr std::string_view kTarget = "dunvo::handshake";

// A failed wait that the deadline cut short unwinds: some (a frame load, a
// TLS accept) report their cancellation as a failure of the peer.
template <typename T>
rt::Task<T> unwinding(rt::Task<T> wait) {
  T done = co_await std::move(wait);
  if (!done) co_await rt::unwind_if_cancelled();
  co_return done;
}

// `wait`'s own result, or `Elapsed` when the deadline passed first (the wait
// was then cancelled and has unwound). Bounding a wait costs a child task
// and a timer: keep it to the steps that cannot go on without one.
template <typename T>
rt::Task<std::expected<T, Error>> within(const Deadline& deadline, rt::Task<T> wait) {
  auto done = co_await rt::timeout_at(deadline.at, unwinding(std::move(wait)));
  if (!done) co_return std::unexpected(elapsed(deadline.limit));
  co_return std::move(*done);
}

// The whole body of `message`, at once when the window holds it already.
rt::Task<std::expected<std::span<const std::uint8_t>, Error>> load_body(connection::Connection& client,
                                                                        msg_relay::Message& message,
                                                                        const Deadline& deadline);

// Writes the bytes composed at the start of the buffer; a wait for room, if
// the socket does not take them at once, ends at the deadline.
rt::Task<std::expected<void, Error>> send(connection::Connection& client, std::span<const std::uint8_t> bytes,
                                          const Deadline& deadline);

// Authenticates `user` for `database` by the registry's method; sends the
// error replies of a refusal itself. Each wait ends at the deadline.
// `ahead`: bytes the client sent behind its last message and the reads took
// with it; the client's answers start with them, and what the reads take
// past its last answer is left there.
rt::Task<std::expected<void, Error>> validate_user(connection::Connection& client, std::span<std::uint8_t> buffer,
                                                   std::vector<std::uint8_t>& ahead,
                                                   const auth_users::UsersAuthentication& users,
                                                   std::string_view user, std::string_view database,
                                                   const scram_sha_256::server::TlsServerEndPoint& end_point,
                                                   const Deadline& deadline);

}  // namespace dunvo::handshake::detail
