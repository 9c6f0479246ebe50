#pragma once
// The wait policy between failed attempts to open one backend connection.
//
// After each failure the back-off decides: try again at once (an
// interrupted system call), wait and try again (the server refused or
// dropped the connection: it may be starting or restarting; or it refused
// the login for a reason that can pass: too many connections, starting up,
// a role or password not yet in place), or give up (the server answered
// something final, TLS could not be set up, or the failure is of a kind that
// waiting will not mend).
//
// The wait grows linearly from `min_wait` after the first failure to
// `max_wait` at attempt `max_wait_at`, and stays there; a random part of
// 0 to 2.999 s is added so that attempts started together spread out.
#include <chrono>
#include <cstdint>
#include <expected>
#include <variant>

#include "base/io_error.hpp"
#include "servers_pool/randomness.hpp"
#include "servers_pool/server/establish_error.hpp"
#include "yaml_strict/node.hpp"

namespace servers_pool::back_off {

// The value of `servers_retry_back_off`.
struct BackOffConfig {
  // The attempt (counting from 1) before which the wait has grown to
  // `max_wait`; 0 and 1 mean the wait is always `max_wait`.
  std::uint64_t max_wait_at = 5;
  std::chrono::nanoseconds min_wait = std::chrono::seconds(1);
  // Never shorter than `min_wait`.
  std::chrono::nanoseconds max_wait = std::chrono::seconds(20);

  // All three keys required; a `max_wait` shorter than `min_wait` is
  // refused here, so that no such configuration reaches the back-off.
  static std::expected<BackOffConfig, yaml_strict::Error> from_yaml(const yaml_strict::Node& node);

  friend bool operator==(const BackOffConfig&, const BackOffConfig&) = default;
};

struct RetryNow {};
struct WaitAndRetry {
  std::chrono::nanoseconds wait;
};
struct GiveUp {
  server::establish::Error error;
};
using RetryDecision = std::variant<RetryNow, WaitAndRetry, GiveUp>;

// How an I/O error is judged.
enum class IoVerdict { Wait, RetryNow, GiveUp };
IoVerdict judge_io(const base::IoError& error) noexcept;

// True for the SQLSTATEs of a refused login that waiting can mend: too many
// connections (53300), the server starting up or shutting down (57P03), and
// an authorization the server does not (yet) grant (28000, 28P01).
bool refusal_passes(postgre_sql_errors_generated::ErrorCode code) noexcept;

class BackOff {
 public:
  // A `max_wait` below `min_wait` (refused when reading) is taken as
  // `min_wait`.
  explicit BackOff(const BackOffConfig& config) noexcept;

  // Counts the failure and decides. Logs the retry at WARN (target
  // servers_pool::back_off) with the error and its causes; a give-up is
  // not logged here.
  RetryDecision handle(server::establish::Error error) { return handle(std::move(error), randomness::thread_rng()); }
  RetryDecision handle(server::establish::Error error, randomness::Rng& rng);

  // The decision for an I/O error at the current attempt count; `wait`
  // (random part included) is set for IoVerdict::Wait.
  struct IoDecision {
    IoVerdict verdict;
    std::chrono::nanoseconds wait{};
  };
  IoDecision handle_io(const base::IoError& error, randomness::Rng& rng) const;

  // Failures handled so far.
  std::uint64_t attempt() const noexcept { return attempt_; }
  // The wait after the current failure count, before the random part.
  std::chrono::nanoseconds base_wait() const noexcept;

 private:
  // `base_wait` and the random part.
  std::chrono::nanoseconds wait(randomness::Rng& rng) const;

  std::uint64_t max_wait_at_;
  std::uint64_t attempt_ = 0;
  std::chrono::nanoseconds min_wait_;
  std::chrono::nanoseconds max_wait_;
};

}  // namespace servers_pool::back_off
