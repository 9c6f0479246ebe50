// Loading the configuration: defaults, key grammars, the order of errors,
// verification and the built-in example.
#include <gtest/gtest.h>

#include <string>

#include "dunvo/config/config.hpp"
#include "stderr_capture.hpp"
#include "yaml_strict/document.hpp"

namespace {

using dunvo::config::Config;
using dunvo::config::ErrorKind;

// Six lines long, with its first key right after the opening quote, so no blank line comes in
// front. The positions in the refused cases below depend on that count: adding or removing a line
// here shifts the expected line numbers.
constexpr std::string_view kServer = R"(server:
  address:
    Tcp: "127.0.0.1:5432"
  connections:
    - username: app
      backends: {initial: 1, min: 1, max: 2}
)";

std::string with_server(std::string_view rest) { return std::string("listening_address: \"127.0.0.1:6432\"\n") + std::string(kServer) + std::string(rest); }

// The loading error's own text, then its causes.
std::string chain(const dunvo::config::Error& e) { return base::chain_form(e); }

// Loads without verifying: a file that parses but makes no sense still comes back, which the
// verification tests rely on. A refusal becomes an exception carrying the whole cause chain, so
// the failing test shows why the text was not accepted.
Config load_ok(const std::string& text) {
  StderrCapture quiet;
  auto c = Config::load_from_str(text);
  if (!c) throw std::runtime_error(chain(c.error()));
  return std::move(*c);
}

// Pins the value a key takes when it is left out. A changed default changes how existing files
// behave, so it has to be changed here too.
TEST(ConfigLoad, MinimalFileTakesEveryDefault) {
  const Config c = load_ok(with_server(""));
  EXPECT_EQ(c.listening_address, dunvo::config::tcp_or_uds::TcpOrUdsAddress::tcp("127.0.0.1:6432"));
  EXPECT_EQ(c.control_address.to_string(), "127.0.0.1:1512");
  EXPECT_EQ(c.servers_retry_back_off.max_wait_at, 5u);
  EXPECT_EQ(c.servers_retry_back_off.min_wait, std::chrono::seconds(1));
  EXPECT_EQ(c.servers_retry_back_off.max_wait, std::chrono::seconds(20));
  // 66,560 bytes is 65 KB of 1,024 bytes each. The count of 3150 holds while the pools are small,
  // as with the 2 backends here; larger pools raise the default.
  EXPECT_EQ(c.arena.chunk_size.bytes(), 66560u);
  EXPECT_EQ(c.arena.chunks_count(), 3150u);
  EXPECT_EQ(c.relay_mode, dunvo::config::RelayMode::Smart);
  EXPECT_EQ(c.log_level, dunvo::config::LogLevel{dunvo::config::SimpleLevel{dunvo::config::LevelFilter::Info}});
  EXPECT_EQ(c.log_output, dunvo::config::LogOutput{dunvo::config::LogOutput::Stderr{}});
  EXPECT_EQ(c.log_colouring, dunvo::log_fmt::LogColouring::Auto);
  EXPECT_TRUE(c.log_timestamps);
  EXPECT_FALSE(c.collector_address.has_value());
  EXPECT_EQ(c.client_wait_limit, std::chrono::seconds(300));
  EXPECT_EQ(c.handshake_limit, std::chrono::seconds(60));
  EXPECT_FALSE(c.accept_clients_no_backends);
  // The default depends on the machine running the test, so only the lower bound can be checked.
  // One thread is also the least that verify() accepts.
  EXPECT_GE(c.worker_threads, 1u);
  EXPECT_FALSE(c.tls.has_value());
  EXPECT_TRUE(c.verify().has_value());
}

// Each text goes through the whole loader rather than the reader of a single key, so a form
// accepted here is accepted in a real file.
TEST(ConfigLoad, KeyForms) {
  using namespace dunvo::config;
  // A bare level gives the simple form and a map gives the complex one. Letter case does not
  // matter for levels, as `info`, `oFF`, `Warn` and `TRACE` show, whereas `relay_mode` is matched
  // exactly.
  EXPECT_EQ(load_ok(with_server("log_level: info\n")).log_level, LogLevel{SimpleLevel{LevelFilter::Info}});
  EXPECT_EQ(load_ok(with_server("log_level: oFF\n")).log_level, LogLevel{SimpleLevel{LevelFilter::Off}});
  EXPECT_EQ(load_ok(with_server("log_level: {default: Warn}\n")).log_level,
            (LogLevel{ComplexLevel{LevelFilter::Warn, std::nullopt, {}}}));
  // Keys other than `default` and `dunvo` are taken as log targets and end up in the list, each
  // with its own level.
  EXPECT_EQ(load_ok(with_server("log_level: {default: error, dunvo: debug, \"servers_pool::server\": TRACE}\n")).log_level,
            (LogLevel{ComplexLevel{LevelFilter::Error, LevelFilter::Debug, {{"servers_pool::server", LevelFilter::Trace}}}}));
  // A null `dunvo` level equals a missing one: the result is the same as with `default` alone.
  EXPECT_EQ(load_ok(with_server("log_level: {default: error, dunvo: ~}\n")).log_level,
            (LogLevel{ComplexLevel{LevelFilter::Error, std::nullopt, {}}}));
  // The file form needs the YAML tag `!file`; the map `{file: /tmp/x}` is refused in the cases
  // below.
  EXPECT_EQ(load_ok(with_server("log_output: !file /tmp/x.log\n")).log_output, LogOutput{LogOutput::File{"/tmp/x.log"}});
  EXPECT_EQ(load_ok(with_server("log_output: stdout\n")).log_output, LogOutput{LogOutput::Stdout{}});
  EXPECT_EQ(load_ok(with_server("client_wait_limit: 30 sec\n")).client_wait_limit, std::chrono::seconds(30));
  // The parts of a duration add up: 1 min 30 sec is 60 + 30 = 90 seconds. A number without a unit
  // is refused.
  EXPECT_EQ(load_ok(with_server("client_wait_limit: 1 min 30 sec\n")).client_wait_limit, std::chrono::seconds(90));
  EXPECT_EQ(load_ok(with_server("handshake_limit: 5 sec\n")).handshake_limit, std::chrono::seconds(5));
  // Null switches an optional section off just as leaving it out does. Sections with required
  // fields differ: a null `servers_retry_back_off` is an error.
  EXPECT_FALSE(load_ok(with_server("tls: ~\ncollector_address: ~\n")).tls.has_value());
  // Unknown top-level keys are skipped without an error, so a misspelt `ctrl_address` has no
  // effect and the control address keeps its default.
  EXPECT_EQ(load_ok(with_server("ctrl_address: 127.0.0.1:9999\nservers: whatever\n")).control_address.to_string(),
            "127.0.0.1:1512");
  // The quotes are needed because an unquoted `[` would open a YAML sequence.
  EXPECT_EQ(load_ok(with_server("control_address: \"[::1]:1600\"\n")).control_address.to_string(), "[::1]:1600");
  EXPECT_EQ(load_ok(with_server("relay_mode: LoadBalancer\n")).relay_mode, RelayMode::LoadBalancer);
  // Unquoted `off` has to arrive as a colouring mode, although YAML 1.1 counts that word as a
  // boolean.
  EXPECT_EQ(load_ok(with_server("log_colouring: off\nlog_timestamps: false\n")).log_colouring, dunvo::log_fmt::LogColouring::Off);
  EXPECT_EQ(load_ok(with_server("worker_threads: 3\n")).worker_threads, 3u);
  // YAML reserves `@` at the start of a plain scalar, hence the quotes. The text is kept with its
  // `@`.
  EXPECT_EQ(load_ok(with_server("collector_address: \"@metrics\"\n")).collector_address->text(), "@metrics");
  // Loading takes a configured chunk count as it is. Whether it is enough for the pools is decided
  // only in verify(), which this line does not call.
  EXPECT_EQ(load_ok(with_server("arena: {chunk_size: 1 KB, chunks_count: 2}\n")).arena.chunks_count(), 2u);
}

// One text the loader must refuse. The name becomes part of the test's name, so it has to be
// unique and made of letters, digits and underscores.
struct Refused {
  const char* name;
  std::string text;
  // "Can't parse config file" and its causes, in the log chain form.
  std::string chain;
};

class ConfigRefused : public testing::TestWithParam<Refused> {};

TEST_P(ConfigRefused, WithTheReadersMessage) {
  const Refused& c = GetParam();
  // A text that parses as YAML but fails to load is also tried as the previous format, and that
  // attempt writes its own line to standard error. The capture keeps it out of the test output.
  StderrCapture quiet;
  auto loaded = Config::load_from_str(c.text);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, ErrorKind::ParseConfig);
  // The whole chain is compared, so the wording, the key path and the position are all fixed by
  // the cases.
  EXPECT_EQ(chain(loaded.error()), c.chain);
}

const std::string kPrefix = "Can't parse config file\nCaused by:\n  -> ";

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRefused,
    testing::Values(
        Refused{"empty", "", kPrefix + "missing field `listening_address`"},
        Refused{"only_comments", "# nothing\n# here\n", kPrefix + "missing field `listening_address`"},
        Refused{"no_server", "listening_address: \"127.0.0.1:6432\"\n", kPrefix + "missing field `server`"},
        Refused{"neither", "log_timestamps: true\n", kPrefix + "missing field `listening_address`"},
        Refused{"scalar_document", "42\n", kPrefix + "invalid type: integer `42`, expected struct Config"},
        Refused{"dunvo_without_default", with_server("log_level: {dunvo: debug}\n"),
                kPrefix + "log_level: data did not match any variant of untagged enum LogLevel at line 8 column 12"},
        Refused{"unknown_level", with_server("log_level: verbose\n"),
                kPrefix + "log_level: data did not match any variant of untagged enum LogLevel at line 8 column 12"},
        Refused{"file_as_map", with_server("log_output: {file: /tmp/x}\n"),
                kPrefix + "log_output: invalid type: map, expected a string or a tagged value at line 8 column 13"},
        Refused{"relay_mode_case", with_server("relay_mode: smart\n"),
                kPrefix + "relay_mode: unknown variant `smart`, expected one of `Smart`, `Session`, `LoadBalancer` at "
                          "line 8 column 13"},
        Refused{"bare_duration", with_server("client_wait_limit: 30\n"),
                kPrefix + "client_wait_limit: invalid type: integer `30`, expected a duration at line 8 column 20"},
        Refused{"quoted_boolean", with_server("log_timestamps: \"true\"\n"),
                kPrefix + "log_timestamps: invalid type: string \"true\", expected a boolean at line 8 column 17"},
        Refused{"back_off_null", with_server("servers_retry_back_off: ~\n"),
                kPrefix + "servers_retry_back_off: missing field `max_wait_at` at line 8 column 25"},
        Refused{"negative_threads", with_server("worker_threads: -1\n"),
                kPrefix + "worker_threads: invalid value: integer `-1`, expected u64 at line 8 column 17"},
        Refused{"control_host_name", with_server("control_address: localhost:1512\n"),
                kPrefix + "control_address: invalid socket address syntax at line 8 column 18"},
        Refused{"first_bad_value_wins", with_server("relay_mode: smart\nlog_timestamps: 1\n"),
                kPrefix + "relay_mode: unknown variant `smart`, expected one of `Smart`, `Session`, `LoadBalancer` at "
                          "line 8 column 13"},
        Refused{"server_twice", std::string(kServer) + std::string(kServer),
                kPrefix + "duplicate entry with key \"server\" at line 7 column 1"},
        Refused{"numeric_key", with_server("1: x\n"),
                kPrefix + "invalid type: integer `1`, expected field identifier at line 8 column 1"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// The sequence is never closed, so the text is not YAML at all. An attempt at the previous format
// would leave a line on standard error; the empty capture shows that none was made.
TEST(ConfigLoad, UnreadableNeverReachesTheOldFormatCheck) {
  StderrCapture err;
  auto loaded = Config::load_from_str("a: [\n");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, ErrorKind::ParseConfig);
  EXPECT_EQ(err.text(), "");
}

TEST(ConfigVerify, ServerInconsistencyAndZeroWorkers) {
  // Both connections load, since amounts are compared only in verify(). User b asks for 3 initial
  // backends with a maximum of 2, and the chain must name b, not the valid a. No database is
  // given, hence `db None`.
  auto bad = load_ok("listening_address: x:1\nserver:\n  address: {Tcp: \"127.0.0.1:5432\"}\n  connections:\n"
                     "    - {username: a, backends: {initial: 1, min: 1, max: 2}}\n"
                     "    - {username: b, backends: {initial: 3, min: 1, max: 2}}\n");
  auto verified = bad.verify();
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().message, "Server configuration is inconsistent");
  EXPECT_EQ(base::chain_form(verified.error()),
            "Server configuration is inconsistent\nCaused by:\n  -> A connection (user \"b\", db None) is "
            "misconfigured\n  -> The initial amount of connection (3) is greater than the maximum (2)");

  // Zero is a valid u64 and so passes the reader, unlike -1; verify() is what refuses it.
  auto zero = load_ok(with_server("worker_threads: 0\n"));
  ASSERT_FALSE(zero.verify().has_value());
  EXPECT_EQ(zero.verify().error().message, "worker_threads must be at least 1");
}

TEST(ConfigErrors, Texts) {
  using dunvo::config::duplicate_connection_error;
  using dunvo::config::no_password_for_auth_error;
  using servers_pool::config::connection::AuthKind;
  EXPECT_EQ(duplicate_connection_error("app", "app").message,
            "Duplicated username (\"app\") and database (\"app\") pair encountered");
  // The number appears as passed, without a shift: 2 gives `#2`.
  EXPECT_EQ(no_password_for_auth_error(2, AuthKind::Md5).message,
            "Connection #2. Authentication method (md5) requires a password, but no password has been provided");
}

// The built-in example is also printed to users whose file is in the previous format, so it has to
// load and verify as it stands.
TEST(ExampleConfig, LoadsAndVerifies) {
  StderrCapture err;
  auto loaded = Config::load_from_str(dunvo::config::example_config());
  ASSERT_TRUE(loaded.has_value()) << chain(loaded.error()) << err.text();
  EXPECT_TRUE(loaded->verify().has_value());
  EXPECT_TRUE(dunvo::config::example_config().starts_with("---\n"));
  EXPECT_EQ(loaded->worker_threads, 16u);
  EXPECT_EQ(loaded->server.connections.size(), 2u);
  ASSERT_TRUE(loaded->tls.has_value());
  EXPECT_EQ(loaded->tls->max_protocol_version, servers_pool::config::tls::TlsProtocol::TLSv12);
}

}  // namespace

namespace {

TEST(ExampleConfig, TheRepositorysExampleFileLoadsAndVerifies) {
  // DUNVO_SOURCE_DIR has to be a string literal set by the build, without a trailing slash,
  // because the compiler joins it with the path that follows.
  auto text = yaml_strict::read_file(DUNVO_SOURCE_DIR "/examples/dunvo.yaml");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  StderrCapture err;
  auto loaded = Config::load_from_str(*text);
  ASSERT_TRUE(loaded.has_value()) << chain(loaded.error()) << err.text();
  EXPECT_TRUE(loaded->verify().has_value());
}

}  // namespace
