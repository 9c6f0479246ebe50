/*
 * Holds a complete sample configuration as one raw string and hands it out through
 * example_config(); old_format_error() shows it to users whose file has the old layout. Nothing
 * here feeds the loader: the defaults named in the text are set by read_config() and the types it
 * reads, so a changed default must be edited in both places. The values shown are not always the
 * defaults; `client_wait_limit`, for one, shows 90 seconds where the default is 300. Comments and
 * line breaks inside the string reach the user as written.
 */
#include "dunvo/config/config.hpp"

namespace dunvo::config {

namespace {

// Every key of the configuration, with its default and whether a reload
// (SIGUSR1) applies it. Passwords here are placeholders.
constexpr std::string_view kExample = R"yaml(---
# dunvo configuration.
#
# Keys marked "reload: yes" take effect when the process receives SIGUSR1;
# the others only at the next start. Unknown keys are ignored.

# Where clients connect (required; reload: yes, the listener binds the new
# address). A TCP address (host and port, looked up when bound) or a
# Unix-domain socket path.
listening_address:
  Tcp: "0.0.0.0:8080"
  # Tcp: "localhost:6432"
  # Uds: "/var/run/dunvo/.s.PGSQL.6432"
# The short form of a TCP address:
# listening_address: "0.0.0.0:8080"

# Where the control commands (Clients, Servers, Quit) are answered: an IP
# address and port, no host names (default 127.0.0.1:1512; reload: no).
# control_address: "127.0.0.1:1512"

# Log levels (reload: no). One level for every target:
# log_level: OFF
# log_level: ERROR
# log_level: WARN
# log_level: INFO        # the default
# log_level: DEBUG
# log_level: TRACE
# or a map: `default` (required) for every target not named otherwise,
# `dunvo` for the pooler's own targets (dunvo, stats, servers_pool, relay),
# and any module path with its own level. A level set for a module covers
# every module below it ("servers_pool" covers "servers_pool::server").
log_level:
  default: Info
  dunvo: Info
  "async_fixed_arena": Warn
  "metrics_collector::helper": Off

# Where log lines go (default stderr; reload: no). A file is created, or
# emptied when it exists, at start.
log_output: stderr
# log_output: stdout
# log_output: !file /tmp/dunvo.log

# The local time at the start of each line (default true; reload: no).
log_timestamps: true

# Colours per level: off, on, or auto (colours towards stdout and stderr,
# never into a file). Default auto; reload: no.
log_colouring: auto
# log_colouring: off
# log_colouring: on

# Waits between failed attempts to open a backend connection: growing from
# `min_wait` after the first failure to `max_wait` at attempt `max_wait_at`,
# plus a random part (default 1 sec / 20 sec / 5; all three required when
# the section is given; reload: yes).
servers_retry_back_off:
  min_wait: "5 sec"
  max_wait: "15 sec"
  max_wait_at: 30

# The database servers and the connections kept to them (required;
# reload: yes).
server:
  # The cluster back end that names the primary: a fixed address.
  address:
    Tcp: "127.0.0.1:1234"
    # Tcp: "db.example.com:5432"
    # Unix: "/var/run/postgresql/.s.PGSQL.5432"

  # A backend idle for longer is closed (default 1 min).
  inactive_timeout: "1 min"
  # Kept with the other settings (default 1 min).
  check_interval: "1 min"
  # A backend older than this is closed when given back (default 10 min).
  lifetime: "15 min"
  # How often an idle backend is probed (default 1 sec).
  heart_beat_interval: "1 sec"
  # Limit of one host-name lookup (default 5 sec).
  host_resolution_timeout: "5 sec"
  # At most `allowance` connection attempts per `interval`, per connection
  # (default 10 per 1 sec).
  interval: "1 sec"
  allowance: 10

  # TLS towards the database servers, for every connection without its own
  # `tls_client`.
  tls_client:
    min_protocol_version: TLSv12
    max_protocol_version: TLSv12
    # The name checked in the server's certificate instead of the host.
    domain_override: "db.example.com"
    # Refuse servers that do not offer TLS.
    only_tls: false
    # Never ask for TLS.
    no_tls: false
    # The client certificate and key shown to the servers: a PKCS #12
    # archive and its password...
    DER:
      path: "/etc/dunvo/client.p12"
      password: "change-me"
    # ...or a PEM certificate chain and an unencrypted PKCS #8 key.
    # PEM:
    #   cert_path: "/etc/dunvo/client.crt"
    #   key_path: "/etc/dunvo/client.key"
    # Root certificates trusted besides the system's.
    root_certificates:
      - PEM: "/etc/dunvo/root-ca.pem"
      - DER: "/etc/dunvo/root-ca.der"
    disable_built_in_roots: false
    use_sni: true
    # Never in production: these switch certificate checks off.
    danger_accept_invalid_certs: false
    danger_accept_invalid_hostnames: false

  # One entry per user and database pair (at least one).
  connections:
    - username: "app"
      # The password towards the database server.
      password: "app-password-placeholder"
      # When absent, the user name is the database name.
      database: "app_db"
      # Backends opened at start, kept at least and allowed at most.
      backends:
        initial: 1
        min: 1
        max: 3
      # How clients log in to the pooler as this user: trust, md5 or
      # scram-sha-256; the password defaults to the connection's.
      client_auth:
        method: scram-sha-256
        password: "client-password-placeholder"
      # Start-up parameters sent to the server.
      options:
        application_name: "dunvo"
        statement_timeout: "30s"
      # Replaces the section's `tls_client` for this connection.
      tls_client:
        only_tls: true
        PEM:
          cert_path: "/etc/dunvo/app.crt"
          key_path: "/etc/dunvo/app.key"
    - username: "postgres"
      password: "postgres-password-placeholder"
      backends:
        initial: 2
        min: 2
        max: 5

# Buffers for client sessions (reload: no): the chunk size and either the
# number of chunks or the total size (default 65 KB within 200 MB, or more
# chunks when the pools need them). Two chunks are kept for every backend
# sessions can hold at once, and three more at least: a smaller arena is
# refused.
arena:
  chunk_size: "65 KB"
  chunks_count: 3150
  # total_size: "200 MB"

# How sessions hold backends (default Smart; reload: yes): Smart gives a
# backend back after each transaction, Session keeps it for the whole
# client connection, LoadBalancer also sends read-only statements to
# replicas.
relay_mode: Smart
# relay_mode: Session
# relay_mode: LoadBalancer

# The metrics collector's Unix socket; a leading "@" names an abstract
# socket (default: no metrics; reload: yes, set again when present).
collector_address: "@dunvo-metrics"

# How long a client waits for a backend (default 300 sec; reload: yes).
client_wait_limit: "1 min 30 sec"

# How long a client's start-up handshake, TLS and authentication included,
# may take; a client still handshaking then is dropped. Once logged in, a
# client that pauses longer than this inside one of its messages is dropped
# too (default 60 sec; reload: yes, for clients accepted afterwards).
handshake_limit: 1 min

# Accept clients before the first backend connection exists (default false;
# reload: yes).
accept_clients_no_backends: false

# Worker threads (default: the CPUs available to the process; reload: no).
worker_threads: 16

# TLS towards clients (default: none; reload: yes).
tls:
  # The lowest version accepted (default TLSv10) and the highest (default:
  # no bound; TLS 1.3 is never offered).
  min_protocol_version: TLSv10
  max_protocol_version: TLSv12
  # Refuse clients that do not ask for TLS.
  only_tls: false
  PEM:
    cert_path: "/etc/dunvo/server.crt"
    key_path: "/etc/dunvo/server.key"
  # DER:
  #   path: "/etc/dunvo/server.p12"
  #   password: "change-me"
)yaml";

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run and needs no copy. A
// key added to the text must be spelled exactly as in read_config(): the sample itself says that
// unknown keys are ignored, so a misspelt one would give no error and simply have no effect. The
// arena numbers belong together as well: 200 MB is 204800 KB, which divided by 65 KB gives 3150
// whole chunks, the `chunks_count` shown beside it.
std::string_view example_config() noexcept { return kExample; }

}  // namespace dunvo::config
