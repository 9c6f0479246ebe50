// The PostgreSQL fixture itself: every test user logs in over every transport,
// wrong passwords are refused, clusters and standbys can be added, and a
// cluster is gone after it is stopped or after its test process is killed.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/pg_environment.hpp"

namespace {

using test_support::PgCluster;
using test_support::PgEnvironment;
using test_support::Transport;

// Four of the tests read this shared cluster through PgEnvironment::cluster(); the ones that stop,
// break or kill a server, or add a standby, start their own PgCluster, so the shared one stays up
// for the rest.
const auto* const pg_env = PgEnvironment::install();

constexpr std::array kTransports{Transport::tcp, Transport::unix_socket, Transport::tls};

// Folds the three outcomes into one string, so a failed query shows the server's message in the
// EXPECT_EQ output. SQL NULL and the text 'NULL' come out the same.
std::string value_or_error(PGconn* conn, std::string_view sql) {
  auto v = test_support::pg_query_value(conn, sql);
  if (!v) return "error: " + v.error();
  return v->value_or("NULL");
}

// Waits for the process to exit: pidfd readiness is the exit event, and also
// covers an exited process that no one has reaped yet.
bool wait_process_gone(pid_t pid, int timeout_ms) {
  // A pidfd works for a process that is not our child, which waitpid cannot wait for, and stays
  // bound to that process even if its pid is reused.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process had already ended and been reaped, which counts as gone; any other
  // error is reported as not gone.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // poll gives 0 on timeout and -1 on error, so only 1 proves the exit.
  const int n = ::poll(&p, 1, timeout_ms);
  ::close(fd);
  return n == 1;
}

// Waits for `dir` to be deleted.
bool wait_dir_removed(const std::filesystem::path& dir, int timeout_ms) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  // The watch is set before anything is checked, so a removal after this point raises an event and
  // one before it fails with ENOENT.
  if (::inotify_add_watch(fd, dir.c_str(), IN_DELETE_SELF) < 0) {
    removed = errno == ENOENT;  // already gone
  } else {
    pollfd p{fd, POLLIN, 0};
    removed = ::poll(&p, 1, timeout_ms) == 1;
  }
  ::close(fd);
  // Readiness only says that some event arrived, so the path itself is checked as well.
  return removed && !std::filesystem::exists(dir);
}

TEST(PgFixture, EveryUserConnectsOverEveryTransport) {
  const auto& pg = PgEnvironment::cluster();
  for (const auto& user : PgCluster::users()) {
    for (const auto transport : kTransports) {
      SCOPED_TRACE(std::string(user.name) + " over " +
                   std::string(test_support::transport_name(transport)));
      auto conn = test_support::pg_connect(pg.conninfo(user.name, transport));
      ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
      EXPECT_EQ(value_or_error(conn.get(), "SELECT 1"), "1");
      EXPECT_EQ(value_or_error(conn.get(), "SELECT current_user"), user.name);
      // This and the next check ask both ends which transport was really used: inet_server_addr()
      // is NULL only over a Unix socket, so tcp expects 0 and "f", unix_socket 0 and "t", tls 1
      // and "f".
      EXPECT_EQ(PQsslInUse(conn.get()), transport == Transport::tls ? 1 : 0);
      EXPECT_EQ(value_or_error(conn.get(), "SELECT inet_server_addr() IS NULL"),
                transport == Transport::unix_socket ? "t" : "f");
    }
  }
}

TEST(PgFixture, WrongPasswordIsRefused) {
  const auto& pg = PgEnvironment::cluster();
  for (const auto& user : PgCluster::users()) {
    // A user without a password has none to get wrong.
    if (user.password.empty()) continue;
    for (const auto transport : kTransports) {
      SCOPED_TRACE(std::string(user.name) + " over " +
                   std::string(test_support::transport_name(transport)));
      auto conn = test_support::pg_connect(pg.conninfo(user.name, "wrong", transport));
      ASSERT_EQ(PQstatus(conn.get()), CONNECTION_BAD);
      // CONNECTION_BAD alone would also fit a server that cannot be reached; the text shows that
      // the password was what got refused.
      EXPECT_NE(std::string(PQerrorMessage(conn.get()))
                    .find("password authentication failed for user \"" + std::string(user.name) +
                          "\""),
                std::string::npos)
          << PQerrorMessage(conn.get());
    }
  }
}

// md5 authentication silently turns into SCRAM when the stored verifier is a
// SCRAM one, so the md5 user would not test md5 at all.
TEST(PgFixture, PasswordsAreStoredInTheFormTheirMethodNeeds) {
  const auto& pg = PgEnvironment::cluster();
  EXPECT_EQ(pg.query_value("SELECT left(rolpassword, 3) FROM pg_authid WHERE rolname = 'md5_user'"),
            "md5");
  // 14 is the length of "SCRAM-SHA-256$", the prefix that names the verifier's form.
  EXPECT_EQ(
      pg.query_value("SELECT left(rolpassword, 14) FROM pg_authid WHERE rolname = 'scram_user'"),
      "SCRAM-SHA-256$");
}

TEST(PgFixture, SecondClusterAndStandby) {
  const auto& first = PgEnvironment::cluster();
  // PostgreSQL's default for this setting is 0, so reading back 5 shows that the passed setting
  // took effect.
  auto second = PgCluster::start({.settings = {"max_prepared_transactions = 5"}});
  EXPECT_NE(second->port(), first.port());
  EXPECT_EQ(second->query_value("SHOW max_prepared_transactions"), "5");
  // A standby is read-only, so the table and the grant that scram_user needs below have to be made
  // on the primary.
  second->exec("CREATE TABLE carried (v int); INSERT INTO carried VALUES (42); GRANT SELECT ON carried TO scram_user");

  auto standby = PgCluster::start_standby_of(*second);
  EXPECT_TRUE(standby->is_standby());
  EXPECT_NE(standby->port(), second->port());
  EXPECT_NE(standby->socket_dir(), second->socket_dir());
  EXPECT_EQ(standby->query_value("SELECT pg_is_in_recovery()"), "t");
  EXPECT_EQ(second->query_value("SELECT pg_is_in_recovery()"), "f");

  auto conn = test_support::pg_connect(standby->conninfo(PgCluster::kScramUser, Transport::tls));
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  EXPECT_EQ(value_or_error(conn.get(), "SELECT v FROM carried"), "42");
  // The row exists on both servers; the port shows that the standby answered.
  EXPECT_EQ(value_or_error(conn.get(), "SELECT inet_server_port()"),
            std::to_string(standby->port()));
}

TEST(PgFixture, StopEndsTheServerAndRemovesItsDirectory) {
  auto pg = PgCluster::start();
  // Directory and pid are copied out first, since pg is null after the reset. The directory must
  // be gone as soon as reset() returns, while the process gets up to 30 seconds.
  const auto base = pg->base_dir();
  const pid_t pid = pg->postmaster_pid();
  pg.reset();
  EXPECT_FALSE(std::filesystem::exists(base));
  EXPECT_TRUE(wait_process_gone(pid, 30'000));
}

TEST(PgFixture, FailedStartReportsTheServerLogAndRemovesItsDirectory) {
  std::string message;
  try {
    (void)PgCluster::start({.settings = {"no_such_setting = on"}});
  } catch (const test_support::FixtureError& e) {
    // If start() did not throw, message stays empty and the checks below fail.
    message = e.what();
  }
  EXPECT_NE(message.find("unrecognized configuration parameter \"no_such_setting\""),
            std::string::npos)
      << message;
  // The message names the log inside the cluster's directory.
  const auto begin = message.find("server log (");
  const auto end = message.find("/postgres.log)");
  ASSERT_TRUE(begin != std::string::npos && end != std::string::npos) << message;
  // 12 is the length of "server log (": from "server log (/tmp/x/postgres.log)" this takes
  // "/tmp/x". The assertion above keeps npos out of the arithmetic.
  const std::filesystem::path base =
      message.substr(begin + 12, end - (begin + 12));
  EXPECT_FALSE(std::filesystem::exists(base)) << base;
}

TEST(PgFixture, KilledTestProcessLeavesNoServerBehind) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // An exception must not escape into the child's copy of the test runner, which would go on
    // running tests; _exit also skips the exit handlers inherited from the parent.
    try {
      auto pg = PgCluster::start();
      const std::string report =
          std::to_string(pg->postmaster_pid()) + " " + pg->base_dir().string();
      (void)!::write(fds[1], report.data(), report.size());
    } catch (...) {
      ::_exit(1);
    }
    // Dies with the cluster running: no destructor, no exit handler.
    ::kill(::getpid(), SIGKILL);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  // Reads until end of file, which comes only once no process holds the write end; that is why the
  // parent closed its own copy first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Death by signal means the child got as far as its SIGKILL; a failed start ends in _exit(1)
  // instead.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child could not start a cluster";

  // Splits at the first space, so "4711 /tmp/a b" gives pid 4711 and the path "/tmp/a b", spaces
  // kept.
  const auto space = report.find(' ');
  ASSERT_NE(space, std::string::npos) << report;
  const pid_t postmaster = static_cast<pid_t>(std::stol(report.substr(0, space)));
  const std::filesystem::path base = report.substr(space + 1);
  // SIGKILL let no destructor run in the child, so the cleanup happens outside it and at its own
  // pace; hence a wait instead of an immediate check.
  EXPECT_TRUE(wait_dir_removed(base, 60'000)) << base;
  EXPECT_TRUE(wait_process_gone(postmaster, 30'000));
}

}  // namespace
