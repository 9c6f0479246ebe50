/*
 * Runs a small HTTP or HTTPS server for each configured node, all on one background thread, so
 * that tests can steer what a client sees of leader changes, errors, delays and redirects. The
 * constructor prepares certificates, listening sockets and accept loops before it starts the
 * thread. From then on a connection passes from accept_loop through serve to exchange, which
 * records the request, waits out the delay and sends what answer decides. The setters and the
 * recorded requests meet the io thread in state guarded by Impl::mu.
 */
#include "test_support/fake_patroni.hpp"

#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "process.hpp"
#include "test_support/pg_cluster.hpp"

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

// Awaited operations return their error code in a tuple instead of throwing, so a client that
// hangs up ends its coroutine by a plain co_return.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) throw FixtureError("cannot write " + path.string());
}

// A CA, and for each node a certificate naming `names[i]` as its IP address.
void make_certificates(const fs::path& dir, const std::vector<std::string>& names) {
  const std::vector<std::string> key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc"};
  std::vector<std::string> ca{"openssl", "req", "-x509", "-new"};
  ca.insert(ca.end(), key.begin(), key.end());
  ca.insert(ca.end(), {"-keyout", "ca.key", "-out", "ca.crt", "-days", "7", "-subj", "/CN=fake patroni CA"});
  detail::run_checked("openssl (fake Patroni CA)", ca, dir);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string node = "node" + std::to_string(i);
    std::vector<std::string> csr{"openssl", "req", "-new"};
    csr.insert(csr.end(), key.begin(), key.end());
    csr.insert(csr.end(), {"-keyout", node + ".key", "-out", node + ".csr", "-subj", "/CN=" + names[i]});
    detail::run_checked("openssl (fake Patroni node key)", csr, dir);
    // openssl x509 -req does not copy extensions from the request by default, so they come from
    // this file. Clients connect by address, hence an IP entry.
    write_text(dir / (node + ".ext"),
               "basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
               "extendedKeyUsage = serverAuth\nsubjectAltName = IP:" + names[i] + "\n");
    detail::run_checked("openssl (fake Patroni node certificate)",
                        {"openssl", "x509", "-req", "-in", node + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                         "-CAcreateserial", "-out", node + ".crt", "-days", "7", "-extfile", node + ".ext"},
                        dir);
  }
}

}  // namespace

// The node list gets its size before the thread starts and keeps it, and host, port, acceptor and
// tls are not reassigned afterwards, so these are read without the lock.
struct FakePatroni::Impl {
  struct Node {
    std::string host;
    std::uint16_t port = 0;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::ssl::context> tls;
    // Under Impl::mu.
    std::optional<unsigned> status;
    std::chrono::milliseconds delay{0};
    std::string redirect;
    std::vector<Request> requests;
  };

  Options options;
  fs::path dir;
  asio::io_context io;
  std::vector<Node> nodes;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<std::size_t> leader;  // under mu

  // The answer to a request of node i, as set at the time it arrived.
  http::response<http::string_body> answer(std::size_t i, const std::string& path) {
    std::lock_guard lock(mu);
    Node& n = nodes[i];
    http::response<http::string_body> res;
    res.version(11);
    res.keep_alive(false);
    res.set(http::field::content_type, "application/json");
    // A redirect wins over a fixed status, and that over the leader rule. With leader 1 and
    // nothing else set, /primary gives 200 on node 1 and 503 on node 0; with no leader both give
    // 503, as an empty optional equals no index.
    if (!n.redirect.empty()) {
      res.result(http::status::temporary_redirect);
      res.set(http::field::location, n.redirect);
    } else if (n.status) {
      res.result(*n.status);
    } else if (path.ends_with("/primary")) {
      res.result(leader == i ? http::status::ok : http::status::service_unavailable);
    } else {
      res.result(http::status::not_found);
    }
    res.body() = R"({"state": "running"})";
    res.prepare_payload();
    return res;
  }

  template <typename Stream>
  asio::awaitable<void> exchange(std::size_t i, Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    if (auto [ec, n] = co_await http::async_read(stream, buffer, req, kToken); ec) co_return;
    std::chrono::milliseconds delay;
    {
      // Recorded before the delay, so wait_for_requests can return while the client still waits
      // for its answer.
      std::lock_guard lock(mu);
      std::size_t headers = 0;
      for (auto it = req.begin(); it != req.end(); ++it) ++headers;
      nodes[i].requests.push_back(Request{std::string(req.target()), std::string(req[http::field::host]), headers,
                                          std::chrono::steady_clock::now()});
      // Copied so that the lock is released before co_await; held across the wait, it would block
      // the setters and the io thread's other connections.
      delay = nodes[i].delay;
      cv.notify_all();
    }
    if (delay.count() > 0) {
      asio::steady_timer timer(stream.get_executor(), delay);
      co_await timer.async_wait(kToken);
    }
    // Called after the wait, so a leader, status or redirect set during the delay already shapes
    // this answer.
    auto res = answer(i, std::string(req.target()));
    co_await http::async_write(stream, res, kToken);
  }

  asio::awaitable<void> serve(std::size_t i, tcp::socket socket) {
    if (!nodes[i].tls) {
      co_await exchange(i, socket);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    beast::ssl_stream<tcp::socket> secure(std::move(socket), *nodes[i].tls);
    // A client that rejects the certificate during the handshake leaves no entry in requests.
    if (auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::server, kToken); ec) co_return;
    co_await exchange(i, secure);
    co_await secure.async_shutdown(kToken);
  }

  asio::awaitable<void> accept_loop(std::size_t i) {
    for (;;) {
      auto [ec, socket] = co_await nodes[i].acceptor->async_accept(kToken);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a delayed answer does not hold up the next
      // accept.
      asio::co_spawn(io, serve(i, std::move(socket)), asio::detached);
    }
  }
};

FakePatroni::FakePatroni(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < m.options.nodes; ++i) {
    names.push_back(m.options.wrong_host_certificate.contains(i) ? "127.0.0.250" : "127.0.0." + std::to_string(2 + i));
  }
  if (m.options.tls) {
    std::string templ = (fs::temp_directory_path() / "fake-patroni-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw FixtureError("cannot make a directory for the fake Patroni certificates");
    m.dir = templ;
    make_certificates(m.dir, names);
  }
  m.nodes.resize(m.options.nodes);
  for (std::size_t i = 0; i < m.options.nodes; ++i) {
    auto& n = m.nodes[i];
    n.host = "127.0.0." + std::to_string(2 + i);
    // Port 0 lets the system choose. The acceptor listens from here on, so the real port can be
    // read and early connections queue until the thread runs.
    n.acceptor = std::make_unique<tcp::acceptor>(m.io, tcp::endpoint(asio::ip::make_address(n.host), 0));
    n.port = n.acceptor->local_endpoint().port();
    if (m.options.tls) {
      const std::string node = "node" + std::to_string(i);
      n.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      n.tls->use_certificate_chain_file((m.dir / (node + ".crt")).string());
      n.tls->use_private_key_file((m.dir / (node + ".key")).string(), asio::ssl::context::pem);
    }
    // Only queued here; the pending accepts are also what keeps io.run() from returning at once.
    asio::co_spawn(m.io, m.accept_loop(i), asio::detached);
  }
  m.thread = std::thread([&m] { m.io.run(); });
}

// stop() abandons unfinished exchanges, including those in a delay. The join must come before
// impl_ is destroyed, because the thread uses it.
FakePatroni::~FakePatroni() {
  impl_->io.stop();
  impl_->thread.join();
  if (!impl_->dir.empty()) {
    std::error_code ignored;
    fs::remove_all(impl_->dir, ignored);
  }
}

std::size_t FakePatroni::size() const { return impl_->nodes.size(); }
std::string FakePatroni::host(std::size_t node) const { return impl_->nodes.at(node).host; }
std::uint16_t FakePatroni::port(std::size_t node) const { return impl_->nodes.at(node).port; }

std::string FakePatroni::url(std::size_t node) const {
  return std::string(impl_->options.tls ? "https" : "http") + "://" + host(node) + ":" + std::to_string(port(node)) +
         "/";
}

fs::path FakePatroni::ca_file() const { return impl_->dir / "ca.crt"; }

void FakePatroni::set_leader(std::optional<std::size_t> node) {
  std::lock_guard lock(impl_->mu);
  impl_->leader = node;
}

// The status applies to all paths until nullopt restores the leader rule; a redirect still goes
// first.
void FakePatroni::set_status(std::size_t node, std::optional<unsigned> status) {
  std::lock_guard lock(impl_->mu);
  impl_->nodes.at(node).status = status;
}

void FakePatroni::set_delay(std::size_t node, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->nodes.at(node).delay = delay;
}

// An empty location switches the redirect off.
void FakePatroni::set_redirect(std::size_t node, std::string location) {
  std::lock_guard lock(impl_->mu);
  impl_->nodes.at(node).redirect = std::move(location);
}

std::vector<FakePatroni::Request> FakePatroni::requests(std::size_t node) const {
  std::lock_guard lock(impl_->mu);
  return impl_->nodes.at(node).requests;
}

std::size_t FakePatroni::request_count(std::size_t node) const {
  std::lock_guard lock(impl_->mu);
  return impl_->nodes.at(node).requests.size();
}

// Counts requests since construction, so earlier arrivals count too, and a count of 0 returns true
// at once. False means the limit passed first.
bool FakePatroni::wait_for_requests(std::size_t node, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->nodes.at(node).requests.size() >= count; });
}

}  // namespace test_support
