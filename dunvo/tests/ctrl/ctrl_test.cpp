// dunvo-ctrl as a child process: its bytes on the wire, its output and its
// exit status, against scripted loopback servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "child.hpp"
#include "dunvo/control/encode.hpp"
#include "dunvo/control/reply.hpp"
#include "scripted_server.hpp"

namespace {

using connection::addr::IpSocketAddr;
using connection::addr::SocketAddr;
using ctrl_test::AfterReply;
using ctrl_test::Bytes;
using ctrl_test::ScriptedServer;
using dunvo::control::reply::Reply;
using stats::BackendStatus;
using namespace std::chrono_literals;

// Only a bound on a hang.
constexpr auto kLimit = 60s;

// The path of the tool goes in front because run_child uses the first argument both as the program
// to start and as its argv[0].
ctrl_test::Finished ctrl(std::vector<std::string> args, const std::optional<std::string>& stdout_path = std::nullopt) {
  args.insert(args.begin(), DUNVO_CTRL_BIN);
  return ctrl_test::run_child(args, kLimit, stdout_path);
}

Bytes frame_of(const Reply& r) {
  Bytes out;
  EXPECT_TRUE(dunvo::control::encode::DataEncoder<Reply>().encode(r, out));
  return out;
}

// The escape codes set white for INFO and yellow for WARN and then reset. run_child gives the tool
// a pipe, so these colours are expected even when the output is not a terminal.
const std::string kInfo = "[\x1b[37mINFO\x1b[0m] ";
const std::string kWarn = "[\x1b[33mWARN\x1b[0m] ";

std::string local(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(DunvoCtrl, Exchanges) {
  const Reply servers = Reply::servers({BackendStatus::active(SocketAddr(IpSocketAddr::v4({10, 0, 0, 5}, 5432))),
                                        BackendStatus::error(SocketAddr(IpSocketAddr::v4({10, 0, 0, 6}, 5432)), "down")});
  Bytes quit_then_more = frame_of(Reply::quit());
  // A second frame whose index bytes are all 9. It would not decode, so a tool that read past the
  // first frame could not end with status 0.
  quit_then_more.insert(quit_then_more.end(), {4, 0, 0, 0, 9, 9, 9, 9});
  // `after` decides what the tool can rely on: with WaitForPeer the server does not close first,
  // so the tool has to finish from the bytes alone. A close before any reply is only a warning on
  // standard output with status 0, while a close inside a frame is an error with status 1. The
  // oversize length is four 0xff bytes, 4294967295, against a limit of 67108864, which is 64 MiB.
  const struct {
    const char* name;
    const char* subcommand;
    Bytes reply;
    AfterReply after;
    Bytes sent;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {"quit", "quit", frame_of(Reply::quit()), AfterReply::Close, {4, 0, 0, 0, 2, 0, 0, 0}, 0,
       kInfo + "Received reply: Quit\n", ""},
      {"clients", "clients", frame_of(Reply::clients({SocketAddr(IpSocketAddr::v4({127, 0, 0, 1}, 5432))})),
       AfterReply::Close, {4, 0, 0, 0, 0, 0, 0, 0}, 0,
       kInfo + "Received reply: Clients(\n    [\n        127.0.0.1:5432,\n    ],\n)\n", ""},
      {"no clients", "clients", frame_of(Reply::clients({})), AfterReply::Close, {4, 0, 0, 0, 0, 0, 0, 0}, 0,
       kInfo + "Received reply: Clients(\n    [],\n)\n", ""},
      {"servers", "servers", frame_of(servers), AfterReply::Close, {4, 0, 0, 0, 1, 0, 0, 0}, 0,
       kInfo +
           "Received reply: Servers(\n"
           "    [\n"
           "        Active(\n"
           "            10.0.0.5:5432,\n"
           "        ),\n"
           "        Error(\n"
           "            10.0.0.6:5432,\n"
           "            \"down\",\n"
           "        ),\n"
           "    ],\n"
           ")\n",
       ""},
      // Only the first frame is read, and printed whatever the command was.
      {"first frame only", "servers", quit_then_more, AfterReply::WaitForPeer, {4, 0, 0, 0, 1, 0, 0, 0}, 0,
       kInfo + "Received reply: Quit\n", ""},
      {"closed without reply", "quit", {}, AfterReply::Close, {4, 0, 0, 0, 2, 0, 0, 0}, 0,
       kWarn + "Connection closed before reply is available\n", ""},
      {"partial frame", "quit", {4, 0, 0, 0, 2}, AfterReply::Close, {4, 0, 0, 0, 2, 0, 0, 0}, 1, "",
       "Error: Receiving reply\n\nCaused by:\n    0: I/O error while decoding command\n"
       "    1: bytes remaining on stream\n"},
      {"bad index", "quit", {4, 0, 0, 0, 3, 0, 0, 0}, AfterReply::WaitForPeer, {4, 0, 0, 0, 2, 0, 0, 0}, 1, "",
       "Error: Receiving reply\n\nCaused by:\n    0: Decoding error on data b\"\\x03\\0\\0\\0\"\n"
       "    1: invalid value: integer `3`, expected variant index 0 <= i < 3\n"},
      // The server keeps the connection open: the tool must give up on the
      // length alone instead of waiting for 4 GiB.
      {"oversize length", "clients", {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, AfterReply::WaitForPeer,
       {4, 0, 0, 0, 0, 0, 0, 0}, 1, "",
       "Error: Receiving reply\n\nCaused by:\n    0: I/O error while decoding command\n"
       "    1: frame length 4294967295 exceeds the limit of 67108864 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor returns with the socket already listening, so the tool can connect at once
    // without a retry.
    ScriptedServer server(c.reply, c.after);
    const auto f = ctrl({local(server.port()), c.subcommand});
    EXPECT_FALSE(f.timed_out);
    // Joins the server's thread before reading its record, so it belongs after the tool has ended:
    // under WaitForPeer the thread waits for the tool to close.
    EXPECT_EQ(server.received(), c.sent);
    EXPECT_EQ(f.exit_code, c.exit_code);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.err, c.err);
  }
}

TEST(DunvoCtrl, Ipv6Address) {
  ScriptedServer server(frame_of(Reply::quit()), AfterReply::Close, /*ipv6=*/true);
  // The brackets separate the colons of the address from the one before the port.
  const auto f = ctrl({"[::1]:" + std::to_string(server.port()), "quit"});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.out, kInfo + "Received reply: Quit\n");
}

TEST(DunvoCtrl, OutputToAFileKeepsTheColours) {
  ScriptedServer server(frame_of(Reply::quit()), AfterReply::Close);
  // The process id keeps test processes that run at the same time from sharing a file.
  const auto path = (std::filesystem::temp_directory_path() / ("dunvo-ctrl-out-" + std::to_string(getpid()))).string();
  const auto f = ctrl({local(server.port()), "quit"}, path);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The text is already in memory, so the file can go before the comparison.
  std::filesystem::remove(path);
  EXPECT_EQ(text.str(), kInfo + "Received reply: Quit\n");
}

TEST(DunvoCtrl, NothingListening) {
  // A port bound but not listening: refused, and nobody else can take it
  // while we hold it.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  // bind was given port 0, so the port the kernel chose has to be read back.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t port = ntohs(a.sin_port);
  const auto f = ctrl({local(port), "quit"});
  close(fd);
  EXPECT_EQ(f.exit_code, 1);
  // Unlike a connection closed without a reply, a refused one is an error: status 1, with the text
  // on standard error only.
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "Error: Connection to DUNVO at " + local(port) +
                       " failed\n\nCaused by:\n    Connection refused (os error 111)\n");
}

TEST(DunvoCtrl, CommandLine) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    // The two texts treat "" differently. Here it demands empty output, while an empty `in_err`
    // matches anything, because find("") succeeds at position 0. For "quit clients" that leaves
    // the status and the empty output as the checks.
    const char* in_out;  // a text standard output must hold ("" : must be empty)
    const char* in_err;
  } cases[] = {
      {{}, 1, "", "DUNVO control helper"},
      {{"127.0.0.1:1"}, 1, "", "DUNVO control helper"},
      {{"localhost:1512", "quit"}, 1, "", "invalid socket address syntax"},
      {{"10.0.0.1", "quit"}, 1, "", "invalid socket address syntax"},
      {{"frobnicate"}, 1, "", "frobnicate"},
      {{"quit", "extra"}, 1, "", "extra"},
      {{"quit", "clients"}, 1, "", ""},
      {{"-V"}, 0, "1.5.3, commit ", ""},
      {{"--help"}, 0, "DUNVO control helper", ""},
      {{"help"}, 0, "List backend servers", ""},
      {{"help", "quit"}, 0, "Quit the server", ""},
      {{"quit", "--help"}, 0, "Quit the server", ""},
      {{"quit", "-V"}, 0, "1.5.3", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto f = ctrl(c.args);
    EXPECT_EQ(f.exit_code, c.exit_code) << f.out << f.err;
    if (*c.in_out) {
      EXPECT_NE(f.out.find(c.in_out), std::string::npos) << f.out;
    } else {
      EXPECT_EQ(f.out, "");
    }
    EXPECT_NE(f.err.find(c.in_err), std::string::npos) << f.err;
    // Help and version requests must leave standard error empty; for failures only the expected
    // text is looked for.
    if (c.exit_code == 0) {
      EXPECT_EQ(f.err, "");
    }
  }
  // The help shows the default address.
  EXPECT_NE(ctrl({"--help"}).out.find("127.0.0.1:1512"), std::string::npos);
}

}  // namespace
