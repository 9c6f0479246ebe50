#include "servers_pool/server/backend.hpp"

#include <atomic>
#include <string_view>

#include "stats/backend_status.hpp"

namespace servers_pool::server::backend {

namespace {

std::atomic<std::size_t> next_backend_id{0};

bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // the sequence is cut short
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

BackendId BackendId::next() noexcept { return BackendId(next_backend_id.fetch_add(1, std::memory_order_relaxed)); }

std::string BackendId::to_string() const { return fmt::format("Backend #{}", value_); }

std::string BackendDisplay::to_string() const {
  std::string_view version = "unknown";
  if (server_version && valid_utf8(server_version->view())) version = server_version->view();
  return fmt::format("backend at {} ({}, user {}, db {}, server version {})", address, pid,
                     c_strings::debug(user ? user->as_c_str() : c_strings::CStr::literal("")),
                     c_strings::debug(database ? database->as_c_str() : c_strings::CStr::literal("")), version);
}

Backend::Backend(BackendId id_, server_id::ServerId server_id_, server_address::ServerAddress address_,
                 connection::Connection connection_,
                 std::optional<protocol::cancellation::CancelRequest> cancel_request_,
                 stats::BackendRegistration registration_, Clock::time_point deadline_,
                 cluster::up_down_reporter::UpDownReporter up_down_reporter_, SharedCString user_,
                 SharedCString database_, SharedCString server_version_)
    : id(id_),
      server_id(server_id_),
      address(std::move(address_)),
      connection(std::move(connection_)),
      cancel_request(cancel_request_),
      registration(std::move(registration_)),
      deadline(deadline_),
      up_down_reporter(std::move(up_down_reporter_)),
      user(std::move(user_)),
      database(std::move(database_)),
      server_version(std::move(server_version_)),
      idle_since(Clock::now()),
      expiration(deadline_) {}

void Backend::set_waiting() {
  registration.set_status(stats::BackendStatus::waiting(connection.peer_address()));
  idle_since = Clock::now();
}

void Backend::set_active() const { registration.set_status(stats::BackendStatus::active(connection.peer_address())); }

void Backend::down() {
  down_ = true;
  up_down_reporter.down(address);
}

void Backend::up() {
  down_ = false;
  up_down_reporter.up(address);
}

BackendDisplay Backend::display() const {
  return BackendDisplay{
      .pid = pid_fmt::PidFmt{cancel_request ? std::optional<std::int32_t>(cancel_request->process_id) : std::nullopt},
      .address = address,
      .user = user,
      .database = database,
      .server_version = server_version,
  };
}

}  // namespace servers_pool::server::backend
