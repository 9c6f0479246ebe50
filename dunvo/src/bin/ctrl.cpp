// dunvo-ctrl: sends one control command to a running pooler and prints the
// reply as a log line on standard output.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "connection/addr/socket_addr.hpp"
#include "dunvo/build_info.hpp"
#include "dunvo/control/command.hpp"
#include "dunvo/control/decode.hpp"
#include "dunvo/control/framed.hpp"
#include "dunvo/control/reply.hpp"
#include "rt/runtime.hpp"

namespace dunvo_ctrl {

namespace asio = boost::asio;
namespace control = dunvo::control;
using asio::ip::tcp;
using connection::addr::IpSocketAddr;

constexpr const char* kTarget = "dunvo_ctrl";
constexpr const char* kVersion = "1.5.3";

struct Config {
  IpSocketAddr address;
  control::Command command;
};

// The stage of the exchange that failed; the underlying I/O error travels along as the source.
enum class ErrorKind { Connecting, Sending, Receiving };
using Error = base::Error<ErrorKind>;

// "[", the level in its colour, "] ", the message: always coloured, also
// into a file or a pipe, and without time or target.
void install_logger() {
  base::log::set_max_level(base::log::Level::Info);
  base::log::set_filter([](base::log::Level level, std::string_view) { return level <= base::log::Level::Info; });
  base::log::set_sink([](base::log::Level level, std::string_view, std::string_view message) {
    // ANSI colour codes: red for errors, yellow for warnings, white for the rest.
    const char* colour = level == base::log::Level::Error ? "31" : level == base::log::Level::Warn ? "33" : "37";
    std::string line = fmt::format("[\x1b[{}m{}\x1b[0m] {}\n", colour, base::log::level_name(level), message);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
}

// The parsed command line, or the exit status when the process ends here.
std::variant<Config, int> parse_command_line(int argc, char** argv) {
  CLI::App app("DUNVO control helper", "dunvo-ctrl");
  app.set_version_flag("-V,--version", fmt::format("{}, commit {}", kVersion, dunvo::build_info::kCommitId));
  // No subcommand at all passes the parser, so that the end of this function can answer it with
  // the full help.
  app.require_subcommand(0, 1);

  std::string address_text = "127.0.0.1:1512";
  app.add_option("address", address_text, "DUNVO control address")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            // An empty string tells CLI11 that the value is accepted; other text is the error
            // message. Checking here lets a bad address fail as a usage error before a runtime or
            // a socket exists.
            if (IpSocketAddr::parse(text)) return {};
            return fmt::format("invalid value '{}': invalid socket address syntax", text);
          },
          "SOCKET_ADDR"));

  struct Sub {
    const char* name;
    const char* help;
    control::Command command;
  };
  // Registration, the help lookup and the choice of the command to send all walk this table, so a
  // new command needs just a row here.
  const Sub subs[] = {
      {"quit", "Quit the server", control::Command::Quit},
      {"clients", "List connected clients", control::Command::Clients},
      {"servers", "List backend servers", control::Command::Servers},
  };
  for (const auto& s : subs) app.add_subcommand(s.name, s.help)->set_version_flag("-V,--version", kVersion);
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  std::string help_topic;
  help->add_option("subcommand", help_topic, "The subcommand whose help to print");

  // CLI11 reports requests for help or the version as exceptions derived from ParseError. Their
  // handlers must stand before the general one, or --help would end with status 1.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints; its own code is dropped so that every usage error ends
    // with status 1.
    app.exit(e);
    return 1;
  }

  if (help->parsed()) {
    // App::help() would describe the selected subcommand, `help` itself.
    if (help_topic.empty()) {
      // The formatter is called directly to get the top-level help, with the list of subcommands.
      std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      return 0;
    }
    for (const auto& s : subs) {
      if (help_topic == s.name) {
        std::cout << app.get_subcommand(s.name)->help();
        return 0;
      }
    }
    std::cerr << "error: unknown subcommand '" << help_topic << "'\n";
    return 1;
  }
  for (const auto& s : subs) {
    // The option's validator let only parsable text through, and the default parses too, so the
    // optional holds a value.
    if (app.got_subcommand(s.name)) return Config{*IpSocketAddr::parse(address_text), s.command};
  }
  // Reached when no subcommand was given: the help goes to standard error and the status is a
  // failure.
  std::cerr << app.help();
  return 1;
}

// Copies the raw socket address into the endpoint. The address family is part of the copied bytes,
// so IPv4 and IPv6 take the same path, each with its own length.
tcp::endpoint endpoint_of(const IpSocketAddr& address) {
  sockaddr_storage storage{};
  const socklen_t len = address.to_sockaddr(storage);
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, len);
  endpoint.resize(len);
  return endpoint;
}

// One exchange: connect, send the command, read one reply frame. Neither
// the connect nor the wait for the reply has a time limit: the operator
// stops a tool that waits too long.
rt::Task<std::expected<void, Error>> run(Config config) {
  // With as_tuple a failed operation returns its error code instead of throwing, so the connect
  // error can be wrapped with the address.
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(endpoint_of(config.address), tuple);
  if (ec) {
    co_return std::unexpected(Error(ErrorKind::Connecting,
                                    fmt::format("Connection to DUNVO at {} failed", config.address),
                                    base::io_error_from(ec).as_source()));
  }

  std::vector<std::uint8_t> buffer;
  if (auto sent = co_await control::framed::write_frame(socket, config.command, buffer); !sent) {
    co_return std::unexpected(Error(ErrorKind::Sending,
                                    fmt::format("Can't send command {}", control::debug(config.command)),
                                    sent.error().as_source()));
  }

  // The buffer serves both directions; nothing of the command may be left in it when the reply is
  // read.
  buffer.clear();
  control::decode::DataDecoder<control::reply::Reply> decoder;
  auto reply = co_await control::framed::read_frame(socket, decoder, buffer);
  if (!reply) co_return std::unexpected(Error(ErrorKind::Receiving, "Receiving reply", reply.error().as_source()));
  // The outer result carries a read error, the inner optional an end of stream before a reply. The
  // latter is only a warning, and the tool still exits with 0.
  if (!*reply) {
    LOG_WARN(kTarget, "Connection closed before reply is available");
  } else {
    LOG_INFO(kTarget, "Received reply: {}", (*reply)->pretty());
  }
  co_return std::expected<void, Error>();
}

int main(int argc, char** argv) {
  install_logger();
  auto parsed = parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Config config = std::get<Config>(parsed);

  // An optional, so that the runtime can be built inside the try block, used after it and
  // destroyed before the error report.
  std::optional<rt::Runtime> runtime;
  try {
    // hardware_concurrency() may return 0 when the count is unknown; the runtime then gets one
    // thread.
    runtime.emplace(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  auto result = runtime->block_on(run(config));
  // Ends the runtime before the result is reported, so nothing on it can still be running while
  // the report is written.
  runtime.reset();
  if (!result) {
    // Failures go to standard error, apart from the reply and the warnings, which the logger
    // writes to standard output.
    const std::string report = base::report_form(result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace dunvo_ctrl

int main(int argc, char** argv) { return dunvo_ctrl::main(argc, argv); }
