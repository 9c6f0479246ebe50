/*
 * Decides what follows a failed attempt to open a backend connection: wait and retry, retry at
 * once, or give up with the error. Settings read from YAML set how the wait grows, and a `BackOff`
 * built from them counts the failures. Each failure goes through `handle`, which raises the count
 * first, then judges the error by the server's refusal or by its I/O kind, and computes a wait
 * only where one is due. The wait climbs linearly from the minimum to the maximum, with a random
 * addition on top.
 */
#include "servers_pool/back_off.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "yaml_strict/struct_reader.hpp"

namespace servers_pool::back_off {

namespace {

constexpr std::string_view kLogTarget = "servers_pool::back_off";
using Rep = std::chrono::nanoseconds::rep;
constexpr Rep kMaxRep = std::numeric_limits<Rep>::max();

// Pins the sum at the largest duration, as signed overflow would be undefined. The test subtracts
// from the maximum so that it cannot overflow itself.
std::chrono::nanoseconds saturating_add(std::chrono::nanoseconds a, std::chrono::nanoseconds b) noexcept {
  if (b.count() > 0 && a.count() > kMaxRep - b.count()) return std::chrono::nanoseconds(kMaxRep);
  return a + b;
}

}  // namespace

std::expected<BackOffConfig, yaml_strict::Error> BackOffConfig::from_yaml(const yaml_strict::Node& node) {
  BackOffConfig c;
  auto done = yaml_strict::StructReader("BackOffConfig")
                  .required_with("max_wait_at",
                                 [&](const yaml_strict::Node& v) -> std::expected<void, yaml_strict::Error> {
                                   auto n = v.usize();
                                   if (!n) return std::unexpected(std::move(n.error()));
                                   c.max_wait_at = *n;
                                   return {};
                                 })
                  .required("min_wait", c.min_wait)
                  .required("max_wait", c.max_wait)
                  .read(node);
  if (!done) return std::unexpected(std::move(done.error()));
  // Equal bounds pass and give a constant base wait.
  if (c.max_wait < c.min_wait) {
    return std::unexpected(node.custom(fmt::format("max_wait ({}) is shorter than min_wait ({})",
                                                   base::duration::format(c.max_wait),
                                                   base::duration::format(c.min_wait))));
  }
  return c;
}

// Kinds not listed here give up, so a new kind is not retried until it is added.
IoVerdict judge_io(const base::IoError& error) noexcept {
  switch (error.kind) {
    case base::IoKind::ConnectionRefused:
    case base::IoKind::ConnectionReset:
    case base::IoKind::ConnectionAborted:
    case base::IoKind::NotConnected:
    case base::IoKind::AddrNotAvailable:
    case base::IoKind::BrokenPipe:
      return IoVerdict::Wait;
    case base::IoKind::Interrupted:
      return IoVerdict::RetryNow;
    default:
      return IoVerdict::GiveUp;
  }
}

// A rejected user or password counts as passing too, so `handle` waits after it instead of giving
// up.
bool refusal_passes(postgre_sql_errors_generated::ErrorCode code) noexcept {
  namespace codes = postgre_sql_errors_generated;
  return code == codes::InsufficientResources::TooManyConnections ||
         code == codes::OperatorIntervention::CannotConnectNow ||
         code == codes::InvalidAuthorizationSpecification::InvalidAuthorizationSpecification ||
         code == codes::InvalidAuthorizationSpecification::InvalidPassword;
}

// Raising the maximum to at least the minimum keeps the span in `base_wait` from going negative,
// even for settings that did not come through `from_yaml`.
BackOff::BackOff(const BackOffConfig& config) noexcept
    : max_wait_at_(config.max_wait_at),
      min_wait_(config.min_wait),
      max_wait_(std::max(config.max_wait, config.min_wait)) {}

std::chrono::nanoseconds BackOff::base_wait() const noexcept {
  // With n of 0 or 1 there is no growth to spread (n - 1 would be 0): the
  // wait is `max_wait` from the first failure on.
  if (max_wait_at_ <= 1) return max_wait_;
  const double steps = static_cast<double>(max_wait_at_ - 1);
  // With a minimum of 1s, a maximum of 9s and `max_wait_at_` 5, failures 1 to 4 give 3s, 5s, 7s
  // and 9s; later ones stay at 9s.
  const double done = static_cast<double>(std::min(attempt_, max_wait_at_ - 1));
  const double span = std::chrono::duration<double>(max_wait_ - min_wait_).count();
  const double grown = span * done / steps;  // seconds, at most `span`
  const double ns = std::round(grown * 1e9);
  // Converting a double beyond the integer's range is undefined, so the bound is tested before the
  // cast.
  const auto extra = ns >= static_cast<double>(kMaxRep) ? std::chrono::nanoseconds(kMaxRep)
                                                        : std::chrono::nanoseconds(static_cast<Rep>(ns));
  return std::min(saturating_add(min_wait_, extra), max_wait_);
}

std::chrono::nanoseconds BackOff::wait(randomness::Rng& rng) const {
  // Both ends are included. The addition comes after the cap, so a wait can exceed `max_wait_` by
  // up to 2.999s.
  std::uniform_int_distribution<Rep> millis(0, 2999);
  return saturating_add(base_wait(), std::chrono::milliseconds(millis(rng)));
}

BackOff::IoDecision BackOff::handle_io(const base::IoError& error, randomness::Rng& rng) const {
  const IoVerdict verdict = judge_io(error);
  if (verdict != IoVerdict::Wait) return {verdict, {}};
  return {verdict, wait(rng)};
}

RetryDecision BackOff::handle(server::establish::Error error, randomness::Rng& rng) {
  using server::establish::ErrorKind;
  ++attempt_;
  const bool login_step = error.kind == ErrorKind::Login || error.kind == ErrorKind::WaitForReady;
  // A refused login waits like a refused connect: given up at once, the
  // pool would ask again for the same connection as fast as its rate
  // limiter lets it, each time for nothing.
  const bool refused = login_step && error.refusal && refusal_passes(*error.refusal);
  // A transport error counts only while connecting or logging in; at other steps the error is
  // handed back.
  const bool judged_by_io = error.transport && (error.kind == ErrorKind::ConnectionEstablish || login_step);
  if (!refused && !judged_by_io) return GiveUp{std::move(error)};

  // A passing refusal takes precedence over a transport error. Without one, the return above
  // guarantees that `error.transport` is set here.
  const IoDecision decision = refused ? IoDecision{IoVerdict::Wait, wait(rng)} : handle_io(*error.transport, rng);
  switch (decision.verdict) {
    case IoVerdict::Wait:
      LOG_WARN(kLogTarget, "{}, attempt #{}, will retry in {}", base::chain_form(error), attempt_,
               base::duration::format(decision.wait));
      return WaitAndRetry{decision.wait};
    case IoVerdict::RetryNow:
      LOG_WARN(kLogTarget, "{}, attempt #{}, will retry immediately", base::chain_form(error), attempt_);
      return RetryNow{};
    case IoVerdict::GiveUp:
      break;
  }
  return GiveUp{std::move(error)};
}

}  // namespace servers_pool::back_off
