#include "servers_pool/server/heart_beat.hpp"

#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "base/escape.hpp"
#include "rt/time.hpp"

namespace servers_pool::server::heart_beat {

namespace single_value = protocol::async_simple_query::single_value;

Error query_failed(const single_value::Error& cause) {
  return Error(ErrorKind::QueryFailed, fmt::format("Simple query failed ({})", kQuery), cause.as_source());
}

Error invalid_response(std::optional<std::vector<std::uint8_t>> value) {
  std::string shown = value ? base::escape::str_debug(std::string_view(
                                  reinterpret_cast<const char*>(value->data()), value->size()))
                            : std::string("NULL");
  Error e(ErrorKind::InvalidResponse, fmt::format("Invalid response received to query {}: {}", kQuery, shown));
  e.value = std::move(value);
  return e;
}

Error timed_out(std::chrono::nanoseconds limit) {
  return Error(ErrorKind::TimedOut,
               fmt::format("No response to query {} within {}", kQuery, base::duration::format(limit)));
}

namespace {

// A setting the server reports during the check changed on the server
// itself (a configuration reload, a promotion): "SELECT true" changes none.
class HeartBeatHears final : public protocol::async_simple_query::ParameterListener {
 public:
  explicit HeartBeatHears(backend::Backend& backend) noexcept : backend_(&backend) {}
  void parameter_status(c_strings::CStr name, c_strings::CStr value) override { backend_->heard(name, value); }

 private:
  backend::Backend* backend_;
};

}  // namespace

rt::Task<std::expected<void, Error>> heart_beat_impl(backend::Backend& backend) {
  std::array<std::uint8_t, 1024> buffer{};
  HeartBeatHears hears(backend);
  // The value is judged as soon as it arrives; the answer is still read to
  // its end, and a failure there is what gets reported.
  auto judged = co_await single_value::single_value_query(
      backend.connection, std::span<std::uint8_t>(buffer), kQuery,
      [](protocol::data_row::Value value) -> std::optional<Error> {
        if (value && value->size() == 1 && (*value)[0] == 't') return std::nullopt;
        if (!value) return invalid_response(std::nullopt);
        return invalid_response(std::vector<std::uint8_t>(value->begin(), value->end()));
      },
      &hears);
  if (!judged) co_return std::unexpected(query_failed(judged.error()));
  if (*judged) co_return std::unexpected(std::move(**judged));
  co_return std::expected<void, Error>{};
}

rt::Task<std::expected<void, Error>> heart_beat(backend::Backend& backend, std::chrono::nanoseconds limit) {
  // An exchange cut off by the limit may end with its own (cancelled) error
  // rather than none: the clock decides which it was.
  const auto deadline = rt::Clock::now() + std::chrono::duration_cast<rt::Clock::duration>(limit);
  auto result = co_await rt::timeout_at(deadline, heart_beat_impl(backend));
  if (!result || (!*result && rt::Clock::now() >= deadline)) co_return std::unexpected(timed_out(limit));
  co_return std::move(*result);
}

}  // namespace servers_pool::server::heart_beat
