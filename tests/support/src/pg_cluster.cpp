/*
 * Creates throw-away PostgreSQL servers in temporary directories by running the server's own
 * command-line tools, and builds the connection strings to reach them. A primary comes from initdb
 * plus generated TLS, access and server settings; a standby comes from a base backup of a running
 * primary. Both then go through the same port selection and start. A watchdog is armed as soon as
 * the directory exists and disarmed only after the directory has been removed, so cleanup does not
 * depend on this process reaching its destructor. Only the process that created a cluster tears it
 * down.
 */
#include "test_support/pg_cluster.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process.hpp"

namespace fs = std::filesystem;

namespace test_support {
namespace {

constexpr std::string_view kBinDir = "/usr/lib/postgresql/15/bin/";
constexpr std::string_view kInstanceConf = "dunvo_instance.conf";
constexpr int kPortAttempts = 10;

// One login role for each authentication method. hba_conf and password_of read this table, but the
// roles are created by hand in PgCluster::start, so a new row needs a CREATE ROLE there too. An
// empty password makes conninfo leave the password out.
constexpr std::array<PgUser, 4> kUsers{{
    {PgCluster::kTrustUser, "", "trust"},
    {PgCluster::kPasswordUser, PgCluster::kPasswordUserPassword, "password"},
    {PgCluster::kMd5User, PgCluster::kMd5UserPassword, "md5"},
    {PgCluster::kScramUser, PgCluster::kScramUserPassword, "scram-sha-256"},
}};

std::string bin(std::string_view tool) { return std::string(kBinDir) + std::string(tool); }

std::string os_error(const std::string& what) {
  // Saved first, because building the message may itself change errno.
  const int e = errno;
  return what + ": " + std::strerror(e) + " (os error " + std::to_string(e) + ")";
}

// Value quoted for a libpq connection string.
std::string conn_value(std::string_view v) {
  // libpq escapes quotes and backslashes with a backslash: it's becomes 'it\'s'. An empty value
  // still yields '', which keeps the key=value pair valid.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Quoted for postgresql.conf and for SQL string literals alike.
std::string single_quoted(std::string_view v) {
  // Quotes are doubled here, so it's becomes 'it''s'; this form is not interchangeable with
  // conn_value.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// A file that cannot be opened reads as an empty string. start_server and postmaster_pid build on
// that instead of handling a missing file themselves.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Steps back over one newline for each line wanted and returns what follows the last one found. A
// newline at the very end uses up one of them: for "a\nb\nc\n" and 2 the result is "c\n". Text
// with too few newlines comes back whole.
std::string tail(const std::string& text, std::size_t lines) {
  std::size_t pos = text.size();
  while (lines > 0 && pos > 0) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
    --lines;
  }
  return text.substr(pos == 0 ? 0 : pos + 1);
}

void write_file(const fs::path& path, const std::string& text, std::ios::openmode mode) {
  std::ofstream out(path, mode | std::ios::binary);
  out << text;
  // Closed before the check, so that an error in the final flush is noticed as well.
  out.close();
  if (!out) throw FixtureError("cannot write " + path.string());
}

// A port that was free a moment ago. Another process may take it before the
// server binds it; start_server tries again with a new port when that happens.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw FixtureError(os_error("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, which getsockname then reports.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Built before close, which could overwrite errno.
    auto msg = os_error("bind a free loopback port");
    ::close(fd);
    throw FixtureError(msg);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

void make_tls_files(const fs::path& dir) {
  const std::vector<std::string> new_ec_key{"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-noenc"};
  std::vector<std::string> ca{"openssl", "req", "-x509", "-new"};
  ca.insert(ca.end(), new_ec_key.begin(), new_ec_key.end());
  ca.insert(ca.end(), {"-keyout", "ca.key", "-out", "ca.crt", "-days", "7", "-subj",
                       "/CN=dunvo test CA"});
  detail::run_checked("openssl (CA certificate)", ca, dir);

  std::vector<std::string> csr{"openssl", "req", "-new"};
  csr.insert(csr.end(), new_ec_key.begin(), new_ec_key.end());
  csr.insert(csr.end(), {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
  detail::run_checked("openssl (server key)", csr, dir);

  // With sslmode=verify-full the client compares the host it connects to with these names, so an
  // address missing here cannot be used for TLS connections.
  write_file(dir / "server.ext",
             "basicConstraints = CA:FALSE\n"
             "keyUsage = critical, digitalSignature\n"
             "extendedKeyUsage = serverAuth\n"
             "subjectAltName = DNS:localhost, IP:127.0.0.1\n",
             std::ios::trunc);
  detail::run_checked("openssl (server certificate)",
                      {"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey",
                       "ca.key", "-CAcreateserial", "-out", "server.crt", "-days", "7", "-extfile",
                       "server.ext"},
                      dir);
}

// PostgreSQL uses the first line that matches a connection. The postgres user has only local
// lines, so it gets in through the Unix socket alone unless a test adds a line. "all" does not
// cover replication, hence the separate line that pg_basebackup and a streaming standby need.
std::string hba_conf() {
  // `host` lines match both plain and TLS connections on TCP, so every user
  // can log in either way with the same method.
  std::string out =
      "# TYPE  DATABASE     USER      ADDRESS       METHOD\n"
      "local   all          postgres                trust\n"
      "local   replication  postgres                trust\n";
  for (const auto& u : kUsers) {
    out += "local   all          " + std::string(u.name) + "  " + std::string(u.method) + "\n";
    out += "host    all          " + std::string(u.name) + "  127.0.0.1/32  " +
           std::string(u.method) + "\n";
  }
  return out;
}

// Appended to the file initdb wrote; the last value of a setting wins, so these override the
// defaults, and options.settings, which follow, override these. The relative certificate names
// resolve against the data directory, so they also hold in a standby's copy.
constexpr std::string_view kServerConf =
    "\n# Throw-away test cluster: no durability, little memory, loopback only.\n"
    "listen_addresses = '127.0.0.1'\n"
    "max_connections = 200\n"
    "shared_buffers = 16MB\n"
    "fsync = off\n"
    "synchronous_commit = off\n"
    "full_page_writes = off\n"
    "wal_level = replica\n"
    "max_wal_senders = 10\n"
    "hot_standby = on\n"
    "ssl = on\n"
    "ssl_cert_file = 'server.crt'\n"
    "ssl_key_file = 'server.key'\n"
    "password_encryption = 'scram-sha-256'\n"
    // Port and socket directory differ between a primary and its standby,
    // whose data directory is a copy of this one.
    "include_if_exists = 'dunvo_instance.conf'\n";

}  // namespace

std::string_view transport_name(Transport t) {
  switch (t) {
    case Transport::tcp:
      return "tcp";
    case Transport::unix_socket:
      return "unix";
    case Transport::tls:
      return "tls";
  }
  return "?";
}

// A failed connection still gives a non-null object; null means only that memory ran out. Callers
// must check PQstatus before they rely on the connection.
PgConnPtr pg_connect(const std::string& conninfo) {
  PgConnPtr conn(PQconnectdb(conninfo.c_str()));
  if (!conn) throw FixtureError("libpq: out of memory");
  return conn;
}

// The error case carries libpq's message. An empty optional stands for success without a value: a
// command that returns no rows, an empty result or SQL NULL. SELECT '' therefore differs from
// SELECT NULL, as it gives an empty string. With several rows or columns, only the first field of
// the first row is returned.
std::expected<std::optional<std::string>, std::string> pg_query_value(PGconn* conn,
                                                                       std::string_view sql) {
  // PQexec needs a terminated string, which a string_view does not promise, hence the copy.
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn, std::string(sql).c_str()),
                                                    &PQclear);
  const auto status = PQresultStatus(res.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    return std::unexpected(std::string(PQerrorMessage(conn)));
  }
  if (status != PGRES_TUPLES_OK || PQntuples(res.get()) == 0 || PQnfields(res.get()) == 0 ||
      PQgetisnull(res.get(), 0, 0)) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{PQgetvalue(res.get(), 0, 0)};
}

std::span<const PgUser> PgCluster::users() { return kUsers; }

std::string_view PgCluster::password_of(std::string_view user) {
  for (const auto& u : kUsers)
    if (u.name == user) return u.password;
  throw FixtureError("not a test user: " + std::string(user));
}

PgCluster::PgCluster(fs::path base, bool standby)
    : base_(std::move(base)), standby_(standby), owner_pid_(::getpid()) {}

PgCluster::~PgCluster() { stop(); }

void PgCluster::make_base_dir() {
  auto templ = (fs::temp_directory_path() / "dunvo-pg-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so templ holds the real path afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw FixtureError(os_error("mkdtemp " + templ));
  base_ = templ;
  // The watchdog goes first so that even a half-built directory is removed.
  arm_watchdog();
  fs::create_directory(socket_dir());
  ::chmod(socket_dir().c_str(), 0700);
  detail::give_to_postgres(base_, true);
}

void PgCluster::arm_watchdog() {
  watchdog_fd_ = detail::spawn_watchdog(base_, detail::as_postgres({bin("pg_ctl")}));
}

// Tells the watchdog to do nothing, then closes the socket; closing it without the message is the
// signal to clean up. The -1 left behind makes a second call harmless.
void PgCluster::disarm_watchdog() noexcept {
  if (watchdog_fd_ < 0) return;
  // The size sent leaves out the terminating null. MSG_NOSIGNAL turns a watchdog that has already
  // gone into an ignored error instead of a SIGPIPE.
  static constexpr char kDisarm[] = "disarm\n";
  (void)::send(watchdog_fd_, kDisarm, sizeof kDisarm - 1, MSG_NOSIGNAL);
  ::close(watchdog_fd_);
  watchdog_fd_ = -1;
}

// Must run before the server starts. On a standby it replaces the file copied from the primary,
// which still holds the primary's port and socket directory.
void PgCluster::write_instance_conf() const {
  const auto path = data_dir() / kInstanceConf;
  write_file(path,
             "port = " + std::to_string(port_) + "\n" +
                 "unix_socket_directories = " + single_quoted(socket_dir().string()) + "\n",
             std::ios::trunc);
  detail::give_to_postgres(path, false);
}

// Returns once pg_ctl reports the server ready, with port_ set to the port in use. Only an
// occupied port leads to another try: attempts 1 to 9 may continue, while the tenth failure, or
// any other cause, throws with the end of the log.
void PgCluster::start_server() {
  for (int attempt = 1;; ++attempt) {
    port_ = free_port();
    write_instance_conf();
    // Each attempt's log stands alone, so a failure shows only its own cause.
    std::error_code ec;
    fs::remove(log_file(), ec);
    auto r = detail::run_command(
        detail::as_postgres({bin("pg_ctl"), "-D", data_dir().string(), "-l", log_file().string(),
                             "-w", "-t", "60", "-s", "start"}),
        base_);
    if (r.ok) return;
    const auto log = read_file(log_file());
    // The text matches because initdb's --locale=C keeps the server's messages untranslated.
    if (attempt < kPortAttempts && log.find("Address already in use") != std::string::npos) {
      continue;
    }
    throw FixtureError("pg_ctl start failed (" + r.description + "):\n" + r.output +
                       "\nserver log (" + log_file().string() + "):\n" + tail(log, 30));
  }
}

std::unique_ptr<PgCluster> PgCluster::start(const Options& options) {
  std::unique_ptr<PgCluster> c(new PgCluster({}, false));
  c->make_base_dir();

  // Built outside the data directory, because initdb refuses a directory that is not empty; the
  // files are moved in afterwards.
  const auto tls_dir = c->base_ / "tls";
  fs::create_directory(tls_dir);
  make_tls_files(tls_dir);

  detail::run_checked("initdb",
                      detail::as_postgres({bin("initdb"), "-D", c->data_dir().string(), "-U",
                                           std::string(kSuperuser), "-A", "trust", "-E", "UTF8",
                                           "--locale=C", "--no-sync", "--no-instructions"}),
                      c->base_);

  fs::rename(tls_dir / "server.crt", c->data_dir() / "server.crt");
  // The server rejects a private key that is open to other users or has the wrong owner, hence the
  // mode and owner set below.
  fs::rename(tls_dir / "server.key", c->data_dir() / "server.key");
  fs::rename(tls_dir / "ca.crt", c->ca_file());
  fs::remove_all(tls_dir);  // the CA key is not needed any more
  ::chmod((c->data_dir() / "server.key").c_str(), 0600);
  detail::give_to_postgres(c->data_dir() / "server.crt", false);
  detail::give_to_postgres(c->data_dir() / "server.key", false);

  std::string conf(kServerConf);
  for (const auto& line : options.settings) conf += line + "\n";
  // Existing files keep their owner and mode when rewritten.
  write_file(c->data_dir() / "postgresql.conf", conf, std::ios::app);
  // Replaces initdb's own rules. The extra lines come last, so they take effect only for
  // connections that no line above matches.
  std::string hba = hba_conf();
  for (const auto& line : options.hba_lines) hba += line + "\n";
  write_file(c->data_dir() / "pg_hba.conf", hba, std::ios::trunc);

  c->start_server();

  // Each role's password is stored in the form its method needs: md5
  // authentication cannot use a SCRAM verifier.
  std::string sql;
  // password_encryption applies to the CREATE ROLE statements after it, so the order of these
  // lines matters.
  sql += "SET password_encryption = 'md5';";
  sql += "CREATE ROLE " + std::string(kMd5User) + " LOGIN PASSWORD " + single_quoted(kMd5UserPassword) +
         ";";
  sql += "SET password_encryption = 'scram-sha-256';";
  sql += "CREATE ROLE " + std::string(kScramUser) + " LOGIN PASSWORD " +
         single_quoted(kScramUserPassword) + ";";
  // The password method receives the password in clear text and can check it against a SCRAM
  // verifier.
  sql += "CREATE ROLE " + std::string(kPasswordUser) + " LOGIN PASSWORD " +
         single_quoted(kPasswordUserPassword) + ";";
  sql += "CREATE ROLE " + std::string(kTrustUser) + " LOGIN;";
  c->exec(sql);
  return c;
}

// The primary must be running. Roles, settings and the server certificate arrive with the backup,
// so only the CA file, which lies outside the data directory, is copied separately.
std::unique_ptr<PgCluster> PgCluster::start_standby_of(const PgCluster& primary) {
  std::unique_ptr<PgCluster> c(new PgCluster({}, true));
  c->make_base_dir();
  fs::copy_file(primary.ca_file(), c->ca_file());

  // Through the primary's Unix socket, which -R also writes into
  // primary_conninfo for streaming.
  detail::run_checked(
      "pg_basebackup",
      detail::as_postgres({bin("pg_basebackup"), "-D", c->data_dir().string(), "-h",
                           primary.socket_dir().string(), "-p", std::to_string(primary.port()),
                           "-U", std::string(kSuperuser), "-R", "-X", "stream", "-c", "fast",
                           "--no-sync"}),
      c->base_);
  c->start_server();
  return c;
}

// Fast mode disconnects clients instead of waiting for them. The directory, port_ and the watchdog
// stay as they are, so start_again can bring the server back.
void PgCluster::stop_server() {
  detail::run_checked("pg_ctl stop",
                      detail::as_postgres({bin("pg_ctl"), "-D", data_dir().string(), "-m", "fast", "-w",
                                           "-t", "60", "-s", "stop"}),
                      base_);
}

void PgCluster::promote() {
  detail::run_checked("pg_ctl promote",
                      detail::as_postgres({bin("pg_ctl"), "-D", data_dir().string(), "-w", "-t", "60", "-s",
                                           "promote"}),
                      base_);
}

// Unlike start_server this does not try another port: if the old one has been taken meanwhile, it
// throws. The log is kept and appended to, so the quoted lines may include earlier runs.
void PgCluster::start_again() {
  // Same port and socket directory: clients come back to the address they knew.
  auto r = detail::run_command(
      detail::as_postgres({bin("pg_ctl"), "-D", data_dir().string(), "-l", log_file().string(), "-w",
                           "-t", "60", "-s", "start"}),
      base_);
  if (!r.ok) {
    throw FixtureError("pg_ctl start failed (" + r.description + "):\n" + r.output + "\nserver log (" +
                       log_file().string() + "):\n" + tail(read_file(log_file()), 30));
  }
}

void PgCluster::stop() noexcept {
  if (base_.empty() || ::getpid() != owner_pid_) return;  // a forked child owns nothing
  bool stopped = true;
  std::error_code ec;
  if (fs::exists(data_dir() / "postmaster.pid", ec)) {
    try {
      stopped = detail::run_command(detail::as_postgres({bin("pg_ctl"), "-D", data_dir().string(),
                                                         "-m", "immediate", "-w", "-t", "60", "-s",
                                                         "stop"}),
                                    "/")
                    .ok;
    } catch (...) {
      stopped = false;
    }
  }
  if (stopped) {
    // Removed before disarming, so that the watchdog still covers an exit in between.
    fs::remove_all(base_, ec);
    disarm_watchdog();
  } else {
    // Left to the watchdog, which tries again as soon as its socket closes.
    ::close(watchdog_fd_);
    watchdog_fd_ = -1;
  }
  // Marks the cluster as gone, which turns a later call, such as the destructor's, into a no-op.
  base_.clear();
}

std::string PgCluster::conninfo(std::string_view user, Transport transport,
                                std::string_view dbname) const {
  return conninfo(user, password_of(user), transport, dbname);
}

// Pinning sslmode and gssencmode keeps each transport what its name says: by default libpq would
// try TLS on the tcp case too. The password is a parameter of its own, so a test can pass a wrong
// one.
std::string PgCluster::conninfo(std::string_view user, std::string_view password,
                                Transport transport, std::string_view dbname) const {
  std::string out;
  switch (transport) {
    case Transport::tcp:
      out = "host=" + std::string(host()) + " sslmode=disable gssencmode=disable";
      break;
    case Transport::unix_socket:
      out = "host=" + conn_value(socket_dir().string());
      break;
    case Transport::tls:
      out = "host=" + std::string(host()) + " sslmode=verify-full gssencmode=disable sslrootcert=" +
            conn_value(ca_file().string());
      break;
  }
  // Needed for the Unix socket as well, since the socket's file name contains the port.
  out += " port=" + std::to_string(port_);
  out += " user=" + conn_value(user);
  out += " dbname=" + conn_value(dbname);
  if (!password.empty()) out += " password=" + conn_value(password);
  out += " connect_timeout=10";
  return out;
}

// The superuser has no row in kUsers, so the lookup of password_of is bypassed with an empty
// password.
std::string PgCluster::superuser_conninfo(std::string_view dbname) const {
  return conninfo(kSuperuser, "", Transport::unix_socket, dbname);
}

// Opens a new connection for each call, so session state such as SET or an open transaction does
// not carry over to the next.
std::optional<std::string> PgCluster::query_value(std::string_view sql) const {
  auto conn = pg_connect(superuser_conninfo());
  if (PQstatus(conn.get()) != CONNECTION_OK)
    throw FixtureError("cannot connect as the superuser: " +
                       std::string(PQerrorMessage(conn.get())));
  auto v = pg_query_value(conn.get(), sql);
  // libpq's message ends with a newline, which puts the query on a line of its own.
  if (!v) throw FixtureError("query failed: " + v.error() + "query: " + std::string(sql));
  return *v;
}

pid_t PgCluster::postmaster_pid() const {
  const auto text = read_file(data_dir() / "postmaster.pid");
  // The first line of postmaster.pid is the process ID, and atol stops at its end. A missing file
  // reads as empty and gives 0, which throws below.
  const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
  if (pid <= 0) throw FixtureError("no running postmaster in " + data_dir().string());
  return pid;
}

}  // namespace test_support
