#pragma once
// The shared cluster's TimeZone changed by ALTER SYSTEM and a configuration
// reload, put back at the end: the cluster serves the binary's other tests.
// Header-only.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "test_support/pg_environment.hpp"

namespace test_support {

class ServerTimeZone {
 public:
  // `limit` bounds the wait in set().
  explicit ServerTimeZone(std::chrono::milliseconds limit) : limit_(limit) {}
  ServerTimeZone(const ServerTimeZone&) = delete;
  ServerTimeZone& operator=(const ServerTimeZone&) = delete;
  ~ServerTimeZone() {
    try {
      PgEnvironment::cluster().exec("ALTER SYSTEM RESET timezone");
      PgEnvironment::cluster().exec("SELECT pg_reload_conf()");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "TimeZone not restored: " << e.what();
    }
  }

  // Returns once the server has taken the reload in (a new session sees the
  // zone), by which time it has told every session to reload as well: the
  // server's clock then, or nothing when that did not happen in time.
  std::optional<std::string> set(const std::string& zone) const {
    const auto& pg = PgEnvironment::cluster();
    pg.exec("ALTER SYSTEM SET timezone = '" + zone + "'");
    pg.exec("SELECT pg_reload_conf()");
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    while (pg.query_value("SHOW timezone") != zone) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pg.query_value("SELECT clock_timestamp()::text");
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace test_support
