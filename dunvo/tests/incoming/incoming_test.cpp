// The listener's decisions after a failed accept, the removal of a Unix
// socket file, and how a relayed client is named in log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "base/testing/log_capture.hpp"
#include "dunvo/incoming_helper/incoming_manager.hpp"
#include "dunvo/relay_helper/display_client.hpp"

namespace dunvo {
namespace {

using base::IoKind;
using incoming_helper::AcceptDecision;
using incoming_helper::RetryAfter;
using incoming_helper::RetryNow;
using incoming_helper::Stop;

TEST(IncomingHelper, AcceptErrorsAreRetriedAtOnceAfterAPauseOrStop) {
  const std::vector<IoKind> at_once{IoKind::ConnectionRefused, IoKind::ConnectionReset, IoKind::ConnectionAborted,
                                    IoKind::BrokenPipe, IoKind::Interrupted};
  for (IoKind kind : at_once) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_TRUE(std::holds_alternative<RetryNow>(incoming_helper::handle_accept(base::io_error(kind, "x"))));
  }
  const std::vector<IoKind> fatal{IoKind::PermissionDenied, IoKind::InvalidInput, IoKind::InvalidData};
  for (IoKind kind : fatal) {
    SCOPED_TRACE(static_cast<int>(kind));
    const AcceptDecision d = incoming_helper::handle_accept(base::io_error(kind, "Permission denied (os error 13)"));
    const auto* stop = std::get_if<Stop>(&d);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->error.kind, incoming_helper::ErrorKind::Accept);
    EXPECT_EQ(stop->error.message, "Accepting connection");
    ASSERT_NE(stop->error.source, nullptr);
    EXPECT_EQ(stop->error.source->message, "Connection accept error: Permission denied (os error 13)");
  }
  // Out of file descriptors, and whatever else passes by itself.
  const std::vector<IoKind> paused{IoKind::Other, IoKind::WouldBlock, IoKind::TimedOut, IoKind::NotConnected};
  for (IoKind kind : paused) {
    SCOPED_TRACE(static_cast<int>(kind));
    const AcceptDecision d =
        incoming_helper::handle_accept(base::io_error(kind, "Too many open files (os error 24)"));
    const auto* pause = std::get_if<RetryAfter>(&d);
    ASSERT_NE(pause, nullptr);
    EXPECT_EQ(pause->pause, std::chrono::milliseconds(100));
  }
}

TEST(IncomingHelper, SocketFileGoesWithItsGuardAndAMissingOneIsOnlyLogged) {
  base::testing::LogCapture logs(base::log::Level::Warn);
  const auto path = std::filesystem::temp_directory_path() / ("dunvo-rm-on-drop-" + std::to_string(::getpid()));
  std::ofstream(path).put('x');
  { incoming_helper::RmOnDrop guard(path); }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(logs.messages(base::log::Level::Warn, "dunvo::incoming_helper").empty());

  // Already gone: one warning, and nothing else happens.
  { incoming_helper::RmOnDrop guard(path); }
  const auto warnings = logs.messages(base::log::Level::Warn, "dunvo::incoming_helper");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Unable to remove domain socket " + path.string() +
                             ": No such file or directory (os error 2)");
}

TEST(DisplayClient, PeerUserApplicationAndADatabaseOnlyWhenItDiffers) {
  const auto peer = connection::addr::IpSocketAddr::v4({127, 0, 0, 1}, 50312);
  struct Case {
    std::string user;
    std::string database;
    std::optional<std::string> application;
    std::string text;
  };
  const std::vector<Case> cases{
      {"alice", "sales", "psql", R"(127.0.0.1:50312 "alice" ("psql", db "sales"))"},
      {"bob", "bob", std::nullopt, R"(127.0.0.1:50312 "bob" (no application name))"},
      {"bob", "bob", "", R"(127.0.0.1:50312 "bob" (""))"},
      // Escaped so that a name cannot break the log line.
      {"a\"b\n", "d\x01", "x\ny", R"(127.0.0.1:50312 "a\"b\n" ("x\ny", db "d\x01"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const relay_helper::display_client::Info info{peer, c.user, c.database, c.application};
    EXPECT_EQ(info.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", info), c.text);
  }
}

}  // namespace
}  // namespace dunvo
