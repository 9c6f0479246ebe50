#pragma once

// Throw-away PostgreSQL 15 clusters for end-to-end tests.
//
// A cluster lives in its own temporary directory (data, private Unix socket
// directory, TLS files, server log), listens on a free loopback port and is
// stopped and removed by its destructor. A watchdog process outside the test's
// process group does the same if the test process dies first (abort, crash,
// SIGKILL, a timeout kill), so no server outlives its test binary.
//
// Failures to build or start a cluster throw `FixtureError` carrying the
// command's output or the tail of the server log.

#include <libpq-fe.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace test_support {

class FixtureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a client reaches the cluster: plain TCP on 127.0.0.1, the private Unix
// socket, or TCP with TLS verified against the fixture's CA (verify-full).
enum class Transport { tcp, unix_socket, tls };

std::string_view transport_name(Transport t);

// One login role of the cluster and the authentication pg_hba.conf asks of it
// on every transport.
struct PgUser {
  std::string_view name;
  std::string_view password;  // empty for the trust user
  std::string_view method;    // pg_hba.conf method
};

// Owning libpq connection.
struct PgConnDeleter {
  void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;

// Connects with `conninfo`; never null. Check `PQstatus` for the outcome and
// `PQerrorMessage` for the server's reason.
PgConnPtr pg_connect(const std::string& conninfo);

// Runs `sql` and returns the first column of the first row (nullopt for NULL
// or no rows), or the server's error text.
std::expected<std::optional<std::string>, std::string> pg_query_value(PGconn* conn,
                                                                       std::string_view sql);

class PgCluster {
 public:
  static constexpr std::string_view kSuperuser = "postgres";
  static constexpr std::string_view kDatabase = "postgres";

  static constexpr std::string_view kTrustUser = "trust_user";
  static constexpr std::string_view kPasswordUser = "password_user";
  static constexpr std::string_view kPasswordUserPassword = "cleartext-secret";
  static constexpr std::string_view kMd5User = "md5_user";
  static constexpr std::string_view kMd5UserPassword = "md5-secret";
  static constexpr std::string_view kScramUser = "scram_user";
  static constexpr std::string_view kScramUserPassword = "scram-secret";

  // The test login roles, one per authentication method.
  static std::span<const PgUser> users();
  // Password of one of `users()`; empty for the trust user; throws for others.
  static std::string_view password_of(std::string_view user);

  struct Options {
    // Extra postgresql.conf lines ("name = value"), applied after the fixture's.
    std::vector<std::string> settings;
    // Extra pg_hba.conf lines, after the fixture's (which match first).
    std::vector<std::string> hba_lines;
  };

  // initdb, configure, start and create the test roles.
  static std::unique_ptr<PgCluster> start(const Options& options);
  static std::unique_ptr<PgCluster> start() { return start(Options{}); }

  // A hot standby of `primary` (pg_basebackup -R, streaming) on its own port and
  // socket directory, started and accepting read-only connections.
  static std::unique_ptr<PgCluster> start_standby_of(const PgCluster& primary);

  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;
  ~PgCluster();

  // Stops the server at once (immediate mode) and removes its directory.
  // Idempotent; the destructor calls it.
  void stop() noexcept;

  // For tests of a server that goes away and comes back: `stop_server` shuts
  // the server down (fast mode: sessions are ended with an error) and keeps
  // its directory; `start_again` starts it on the same port and socket
  // directory. Both throw FixtureError when pg_ctl fails.
  void stop_server();
  void start_again();
  // A standby leaves recovery and becomes a primary (pg_ctl promote -w);
  // throws FixtureError when pg_ctl fails.
  void promote();

  std::string_view host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& base_dir() const { return base_; }
  std::filesystem::path data_dir() const { return base_ / "data"; }
  std::filesystem::path socket_dir() const { return base_ / "socket"; }
  // CA certificate that signed the server certificate (CN localhost, SANs
  // localhost and 127.0.0.1).
  std::filesystem::path ca_file() const { return base_ / "ca.crt"; }
  // The server's certificate and private key (PEM), which a listener in
  // front of it may present as well: clients verify both against ca_file().
  std::filesystem::path server_cert_file() const { return data_dir() / "server.crt"; }
  std::filesystem::path server_key_file() const { return data_dir() / "server.key"; }
  std::filesystem::path log_file() const { return base_ / "postgres.log"; }
  bool is_standby() const { return standby_; }

  // libpq connection string for `user` over `transport`, with the user's own
  // password (none for the trust user) and a connect timeout.
  std::string conninfo(std::string_view user, Transport transport,
                       std::string_view dbname = kDatabase) const;
  // The same with an explicit password (for instance a wrong one).
  std::string conninfo(std::string_view user, std::string_view password, Transport transport,
                       std::string_view dbname = kDatabase) const;
  // The fixture's superuser over the Unix socket (trust).
  std::string superuser_conninfo(std::string_view dbname = kDatabase) const;

  // Runs `sql` as the superuser; first value of the result (nullopt for NULL
  // or no rows). Throws FixtureError on a connection or SQL error.
  std::optional<std::string> query_value(std::string_view sql) const;
  void exec(std::string_view sql) const { (void)query_value(sql); }

  // Process id of the running postmaster (from postmaster.pid).
  pid_t postmaster_pid() const;

 private:
  PgCluster(std::filesystem::path base, bool standby);

  void make_base_dir();
  void arm_watchdog();
  void disarm_watchdog() noexcept;
  void write_instance_conf() const;
  void start_server();

  std::filesystem::path base_;
  bool standby_ = false;
  std::uint16_t port_ = 0;
  pid_t owner_pid_ = 0;  // only the creating process stops the server
  int watchdog_fd_ = -1;
};

}  // namespace test_support
