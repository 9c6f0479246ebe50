/*
 * One server thread polls a wake pipe, the nodes' listening sockets and the accepted connections,
 * and feeds what it reads to one nghttp2 session per connection. The session's callbacks gather a
 * request in `Conn::streams`; once its last frame is in, `handle` takes the node's next scripted
 * action, or else works out the contract's answer, and queues it. `pump` moves the resulting
 * frames into `Conn::out`, which `run` writes to the socket. Setters change the node records under
 * `mu`, so they affect requests handled afterwards. The destructor wakes and joins the thread
 * before it frees sessions and sockets.
 */
#include "tandel/testing/fake_cluster.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace tandel::testing {

namespace {

// An entry must keep its address while its answer is sent, since nghttp2 holds a pointer to it as
// the data source. std::map ensures that: adding or erasing other streams does not move it.
struct StreamReq {
  std::string method, path, authority;
  std::string body;          // answer body
  std::uint64_t huge_left = 0;
  bool huge = false;
  std::size_t offset = 0;
};

}  // namespace

struct FakeCluster::Impl {
  struct Conn {
    Impl* impl = nullptr;
    std::uint64_t node = 0;
    int fd = -1;
    nghttp2_session* session = nullptr;
    std::string out;
    std::map<int32_t, StreamReq> streams;
    bool closing = false;  // close once `out` is written
  };

  // Guards the fields from `nodes` to `accepted`. `listeners` needs no lock: it is filled before
  // the thread starts and closed after it has ended.
  mutable std::mutex mu;
  std::vector<FakeNode> nodes;
  std::uint64_t leader = 0;
  std::string readonly_body = "[]";
  std::uint64_t new_node_id = 100;
  std::vector<Recorded> recorded;
  std::map<std::uint64_t, std::size_t> accepted;
  std::atomic<std::size_t> open{0};

  std::vector<std::pair<int, std::uint64_t>> listeners;  // fd, node id
  std::vector<std::unique_ptr<Conn>> conns;              // server thread only
  int wake[2] = {-1, -1};
  std::thread thread;

  // The pointer stays valid because `nodes` is not resized after construction. An unknown id gives
  // null, and callers dereference the result, so ids must be among those given to the constructor.
  FakeNode* find(std::uint64_t id) {
    for (auto& n : nodes)
      if (n.id == id) return &n;
    return nullptr;
  }

  std::string member_locked(const FakeNode& n) const {
    std::string out = fmt::format(R"({{"id":{},"ip":"{}","role":"{}")", n.id, n.ip, n.role);
    // A node that is not ready, or has no `db_port`, is described without either port.
    if (n.db_port && n.ready) out += fmt::format(R"(,"db-port":{},"api-port":{})", *n.db_port, n.api_port);
    // In fmt `}}}}` prints two braces: one closes `info`, the other the member object opened
    // above.
    out += fmt::format(R"(,"info":{{"id":{},"ci":1,"ai":1,"mi":1,"l":{},"m":[],"mdb":[]}}}})", n.id, leader);
    return out;
  }

  std::string map_locked() const {
    std::string out = fmt::format(R"({{"leader":{},"nodes":{{)", leader);
    // A flag rather than an index, because the first node may be skipped as removed and must then
    // leave no leading comma.
    bool first = true;
    for (const auto& n : nodes) {
      if (n.removed) continue;
      if (!first) out += ",";
      first = false;
      out += fmt::format(R"("{}":{})", n.id, member_locked(n));
    }
    return out + "}}";
  }

  static std::string query_value(const std::string& path, const std::string& key) {
    auto q = path.find('?');
    if (q == std::string::npos) return {};
    std::string rest = path.substr(q + 1);
    std::size_t at = 0;
    while (at <= rest.size()) {
      auto amp = rest.find('&', at);
      auto part = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      if (part.starts_with(key + "=")) return part.substr(key.size() + 1);
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
    return {};
  }

  // The contract's answer of node `id` to a request; under mu.
  Action contract_locked(std::uint64_t id, const StreamReq& req) {
    // The order of these checks sets which status wins: a removed node answers 531 even if it is
    // also not ready, and a node that is not ready answers 412 even while there is no leader.
    FakeNode* n = find(id);
    if (n->removed) return Action::answer(531);
    if (!n->ready) return Action::answer(412);
    if (leader == 0) return Action::answer(530);
    // With leader 1, a request to node 2 gets 417 and node 1's member object. A nonzero leader
    // must therefore be the id of a node in `nodes`.
    if (leader != id) return Action::answer(417, member_locked(*find(leader)));
    if (req.method == "GET" && req.path == "/info") {
      return Action::answer(200, R"({"term":1,"applied-index":1,"logs":[],"config":{}})");
    }
    if (req.method == "GET" && req.path == "/sql/readonly") return Action::answer(200, readonly_body);
    if (req.method == "POST" && req.path.starts_with("/node?")) {
      auto ip = query_value(req.path, "ip");
      auto role = query_value(req.path, "role");
      // The join exists only in this answer: `nodes` is unchanged, so the map gains no entry and a
      // repeated join gets the same id until `set_new_node_id` is called.
      return Action::answer(
          200, fmt::format(R"({{"node-id":{},"term":1,"applied-index":2,"logs":[{{"index":2,"term":1,"prev-log-term":1,)"
                           R"("payload":{{"AL":[{},"{}","{}"]}}}}],"map":{},"config":{{}}}})",
                           new_node_id, new_node_id, role, ip, map_locked()));
    }
    if (req.method == "DELETE" && req.path.starts_with("/node/")) return Action::answer(200);
    return Action::answer(420, "unknown request");
  }

  // nghttp2 calls this each time it can send more of a body, with `length` as the most it accepts.
  // A huge body of 20000 bytes read with length 16384 goes out as 16384 bytes, then 3616 with the
  // EOF flag, without ever being held in memory.
  static ssize_t read_answer(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void*) {
    auto* s = static_cast<StreamReq*>(source->ptr);
    if (s->huge) {
      std::size_t n = std::min<std::uint64_t>(length, s->huge_left);
      std::memset(buf, 'x', n);
      s->huge_left -= n;
      if (s->huge_left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    std::size_t n = std::min(length, s->body.size() - s->offset);
    std::memcpy(buf, s->body.data() + s->offset, n);
    s->offset += n;
    if (s->offset == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Runs inside nghttp2_session_mem_recv, on the server thread. The submit calls only queue
  // frames; `pump` fetches them later. The lock covers just the shared records, not the nghttp2
  // calls.
  void handle(Conn& c, int32_t id) {
    auto& req = c.streams[id];
    Action action;
    {
      std::lock_guard lock(mu);
      recorded.push_back({c.node, req.method, req.path, req.authority});
      FakeNode* n = find(c.node);
      if (!n->script.empty()) {
        // Each scripted action serves one request and comes before the contract, so it applies
        // even to a removed node or one that is not ready.
        action = std::move(n->script.front());
        n->script.pop_front();
      } else {
        action = contract_locked(c.node, req);
      }
    }
    switch (action.kind) {
      case Action::Kind::Silence:
        // The stream stays open with no answer until the client resets it or the connection ends.
        return;
      case Action::Kind::Reset:
        nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        return;
      case Action::Kind::Goaway:
        nghttp2_submit_goaway(c.session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(c.session),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        // Closing here would delete the session while it is still processing input. The flag lets
        // `run` write the GOAWAY first; this request gets no response.
        c.closing = true;
        return;
      case Action::Kind::Huge:
        req.huge = true;
        req.huge_left = action.huge_bytes;
        break;
      case Action::Kind::Answer:
        req.body = std::move(action.body);
        break;
    }
    std::string status = std::to_string(action.status);
    static const char kStatus[] = ":status";
    // Without the NO_COPY flags nghttp2 copies name and value, so the local `status` may go out of
    // scope before the frame is sent.
    nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(kStatus)),
                  reinterpret_cast<uint8_t*>(status.data()), sizeof(kStatus) - 1, status.size(),
                  NGHTTP2_NV_FLAG_NONE};
    nghttp2_data_provider provider{};
    provider.source.ptr = &req;
    provider.read_callback = &Impl::read_answer;
    // With no provider the HEADERS frame itself ends the stream. A huge answer always gets one,
    // even for zero bytes.
    bool empty = !req.huge && req.body.empty();
    nghttp2_submit_response(c.session, id, &nv, 1, empty ? nullptr : &provider);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto& c = *static_cast<Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    auto& s = c.streams[frame->hd.stream_id];
    if (n == ":method") s.method = v;
    if (n == ":path") s.path = v;
    if (n == ":authority") s.authority = v;
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Conn*>(user);
    // The end of the request is on HEADERS when there is no body and on DATA otherwise. The body
    // itself is not kept. The lookup stops `handle` from creating an entry for a stream already
    // closed.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && c.streams.count(frame->hd.stream_id)) {
      c.impl->handle(c, frame->hd.stream_id);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    static_cast<Conn*>(user)->streams.erase(id);
    return 0;
  }

  void accept_on(int lfd, std::uint64_t node) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->impl = this;
    c->node = node;
    c->fd = fd;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::on_stream_close);
    // The callbacks receive this Conn pointer. It survives the move into `conns`, because only the
    // unique_ptr moves, not the object.
    nghttp2_session_server_new(&c->session, cbs, c.get());
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, nullptr, 0);
    {
      std::lock_guard lock(mu);
      ++accepted[node];
    }
    ++open;
    conns.push_back(std::move(c));
  }

  // Leaves the Conn in `conns` with fd -1, the mark by which `run` erases it. Call it only on the
  // server thread, or after that thread is joined.
  void close_conn(Conn& c) {
    nghttp2_session_del(c.session);
    c.session = nullptr;
    ::close(c.fd);
    c.fd = -1;
    --open;
  }

  // Pulls frames into `out` while it is small, so a huge body flows with the
  // peer's window instead of piling up here.
  void pump(Conn& c) {
    while (c.out.size() < (1u << 20)) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(c.session, &data);
      if (n <= 0) break;
      // The bytes belong to the session and last only until the next mem_send call, hence the
      // copy.
      c.out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }

  // `fds` holds the wake pipe, then the listeners, then the connections. With two listeners and
  // three connections these are entries 0, 1-2 and 3-5. Closed connections are erased, and new
  // ones accepted, only after the walk, so that `i` and `k` stay in step.
  void run() {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake[0], POLLIN, 0});
      for (auto& [fd, node] : listeners) fds.push_back({fd, POLLIN, 0});
      for (auto& c : conns) {
        pump(*c);
        short ev = POLLIN;
        // Asked for only when there is something to write; an idle socket is almost always
        // writable and would make poll return at once.
        if (!c->out.empty() || nghttp2_session_want_write(c->session)) ev |= POLLOUT;
        fds.push_back({c->fd, ev, 0});
      }
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (fds[0].revents) return;
      std::size_t i = 1;
      std::vector<std::pair<int, std::uint64_t>> ready;
      for (auto& l : listeners) {
        if (fds[i++].revents & POLLIN) ready.push_back(l);
      }
      for (std::size_t k = 0; k < conns.size() && i < fds.size(); ++k, ++i) {
        auto& c = *conns[k];
        bool dead = false;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[16384];
          ssize_t n = ::read(c.fd, buf, sizeof buf);
          if (n <= 0) {
            dead = true;
          } else if (nghttp2_session_mem_recv(c.session, reinterpret_cast<uint8_t*>(buf), n) < 0) {
            dead = true;
          }
        }
        if (!dead) {
          pump(c);
          while (!c.out.empty()) {
            // The socket is non-blocking: when its buffer is full, the rest stays in `out` for a
            // later round. MSG_NOSIGNAL keeps a peer that has gone away from killing the test
            // process with SIGPIPE.
            ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            c.out.erase(0, static_cast<std::size_t>(n));
          }
          if (c.closing && c.out.empty()) dead = true;
        }
        if (dead) close_conn(c);
      }
      std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->fd < 0; });
      for (auto& [fd, node] : ready) accept_on(fd, node);
    }
  }
};

FakeCluster::FakeCluster(std::vector<FakeNode> nodes, std::uint64_t leader) : impl_(new Impl) {
  impl_->nodes = std::move(nodes);
  impl_->leader = leader;
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  for (auto& n : impl_->nodes) {
    if (!n.listening) {
      if (n.api_port == 0) n.api_port = 1;  // nothing listens on port 1 of loopback
      continue;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, n.ip.c_str(), &a.sin_addr);
    // Port 0 lets the kernel pick a free port; getsockname below reads it back for `api_port`.
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      throw std::runtime_error(fmt::format("cannot listen on {}: {}", n.ip, std::strerror(errno)));
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    n.api_port = ntohs(a.sin_port);
    impl_->listeners.emplace_back(fd, n.id);
  }
  // Started last, so the setup above can fill `nodes` and `listeners` without the lock.
  impl_->thread = std::thread([this] { impl_->run(); });
}

// Any event on the wake pipe ends `run`. Only after the join may this thread touch the connections
// and close the descriptors that poll was using.
FakeCluster::~FakeCluster() {
  (void)::write(impl_->wake[1], "x", 1);
  impl_->thread.join();
  for (auto& c : impl_->conns) impl_->close_conn(*c);
  for (auto& [fd, node] : impl_->listeners) ::close(fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  delete impl_;
}

void FakeCluster::set_leader(std::uint64_t leader) {
  std::lock_guard lock(impl_->mu);
  impl_->leader = leader;
}
// Appends `times` copies behind the actions still waiting; zero or less adds none.
void FakeCluster::script(std::uint64_t node, Action action, int times) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < times; ++i) impl_->find(node)->script.push_back(action);
}
void FakeCluster::set_ready(std::uint64_t node, bool ready) {
  std::lock_guard lock(impl_->mu);
  impl_->find(node)->ready = ready;
}
void FakeCluster::set_removed(std::uint64_t node, bool removed) {
  std::lock_guard lock(impl_->mu);
  impl_->find(node)->removed = removed;
}
void FakeCluster::set_readonly_body(std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->readonly_body = std::move(body);
}
void FakeCluster::set_new_node_id(std::uint64_t id) {
  std::lock_guard lock(impl_->mu);
  impl_->new_node_id = id;
}
// Returns a copy, with the `api_port` chosen at construction and the script actions not yet used.
FakeNode FakeCluster::node(std::uint64_t id) const {
  std::lock_guard lock(impl_->mu);
  return *impl_->find(id);
}
std::vector<Recorded> FakeCluster::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}
// Counts accepts and does not drop when connections close; a node without any gives 0.
std::size_t FakeCluster::connections(std::uint64_t node) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->accepted.find(node);
  return it == impl_->accepted.end() ? 0 : it->second;
}
std::size_t FakeCluster::open_connections() const { return impl_->open.load(); }
// Uses the same builder as the 417 body, so the two match as long as the leader and the node's
// readiness stay the same.
std::string FakeCluster::member_json(std::uint64_t id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->member_locked(*impl_->find(id));
}

}  // namespace tandel::testing
