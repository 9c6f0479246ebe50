/*
 * Runs one HTTP/2 client connection as a task over nghttp2 and carries each answer back through a
 * shared StreamState. run_connection waits for commands from the client, bytes from read_socket or
 * a closing deadline, feeds what arrives to the Session and calls flush to write what the library
 * queued. The nghttp2 callbacks fill the StreamState under its mutex and wake the waiter when the
 * head is in or the stream has ended. Only this task touches the nghttp2 session, so the session
 * itself has no lock. A Response is the reader's handle on one StreamState.
 */
#include "http2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/io_error.hpp"
#include "base/log.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace tandel::rest::base {

namespace asio = boost::asio;

Response::~Response() {
  // A reader that leaves early marks the stream, and on_data_chunk cancels it when the next bytes
  // arrive. A closed stream needs nothing.
  if (!stream_) return;
  std::lock_guard lock(stream_->mu);
  if (!stream_->closed) stream_->abandoned = true;
}

int Response::status() const noexcept { return stream_ ? stream_->status : 0; }

const std::vector<std::pair<std::string, std::string>>& Response::headers() const noexcept {
  static const std::vector<std::pair<std::string, std::string>> kNone;
  return stream_ ? stream_->headers : kNone;
}

namespace detail {
namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTarget = "tandel::rest::client";
constexpr std::size_t kReadChunk = 16 * 1024;

struct ReadChunk {
  std::string data;
  boost::system::error_code ec;  // set on the last chunk
};

// Reads the socket into a small bounded channel, so that the connection task
// can wait on it beside its commands. Runs on the connection task's executor and
// ends when the socket is closed or the channel is gone.
asio::awaitable<void> read_socket(std::shared_ptr<asio::ip::tcp::socket> socket, rt::mpsc::Sender<ReadChunk> out) {
  for (;;) {
    ReadChunk chunk;
    chunk.data.resize(kReadChunk);
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk.data), kToken);
    chunk.data.resize(n);
    // Bytes that came with an error are passed on before the error. A failed send means the
    // connection task has gone, which ends the reader too.
    if (n > 0) {
      auto sent = co_await out.send(std::move(chunk));
      if (!sent) co_return;
    }
    if (ec) {
      ReadChunk last;
      last.ec = ec;
      auto sent = co_await out.send(std::move(last));
      (void)sent;
      co_return;
    }
  }
}

void notify(StreamState& s) { s.changed.notify_one(); }

class Session {
 public:
  Session() {
    // The library copies the callback set, so it is freed at once. this goes in as user data for
    // the static callbacks, so a Session must keep its address; deleting the copy operations sees
    // to that.
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::on_stream_close);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { nghttp2_session_del(session_); }

  nghttp2_session* get() const noexcept { return session_; }

  bool submit(Command& cmd) {
    auto nv = [](const std::string& n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority", kPath = ":path",
                             kHttp = "http";
    // nghttp2 copies names and values during the submit call, so the entries may point into cmd.
    // HTTP/2 wants the four pseudo-headers before the ordinary ones.
    std::vector<nghttp2_nv> nva;
    nva.reserve(4 + cmd.headers.size());
    nva.push_back(nv(kMethod, cmd.method));
    nva.push_back(nv(kScheme, kHttp));
    nva.push_back(nv(kAuthority, cmd.authority));
    nva.push_back(nv(kPath, cmd.path));
    for (auto& [n, v] : cmd.headers) nva.push_back(nv(n, v));
    nghttp2_data_provider provider{};
    provider.read_callback = &Session::read_body;
    bool has_body = !cmd.stream->request_body.empty();
    // Without a provider the request ends with its headers. The raw pointer stays valid because
    // streams_ holds the stream until it closes.
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr,
                                        cmd.stream.get());
    if (id < 0) {
      fail(*cmd.stream, fmt::format("cannot send the request: {}", nghttp2_strerror(id)));
      return false;
    }
    streams_.emplace(id, std::move(cmd.stream));
    return true;
  }

  // Fails every stream still open; the connection is gone.
  void fail_all(const std::string& why) {
    for (auto& [id, s] : streams_) fail(*s, why);
    streams_.clear();
  }

 private:
  static void fail(StreamState& s, const std::string& why) {
    // The first outcome wins: a closed stream is left alone, and an error already set is kept.
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    if (!s.error) s.error = why;
    notify(s);
  }

  std::shared_ptr<StreamState> find(int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static Session& self(void* user) { return *static_cast<Session*>(user); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = self(user).find(frame->hd.stream_id);
    if (!s) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    std::lock_guard lock(s->mu);
    if (s->head) return 0;  // trailers
    if (n == ":status") {
      int status = 0;
      for (char c : v) {
        // The test comes before the multiplication, so the number cannot overflow; 204 builds up
        // as 2, 20, 204. The returned code makes nghttp2 reset this stream only and leaves the
        // connection up.
        if (c < '0' || c > '9' || status > 999) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        status = status * 10 + (c - '0');
      }
      s->status = status;
      s->headers.clear();  // an informational head before the final one
    } else if (s->headers.size() < 64) {
      s->headers.emplace_back(std::string(n), std::string(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = self(user).find(frame->hd.stream_id);
    if (!s) return 0;
    std::lock_guard lock(s->mu);
    // This runs once the frame's header block is complete. An informational status such as 103
    // does not count as the head, so the waiter sleeps on until the final one.
    if (!s->head && s->status >= 200) {
      s->head = true;
      notify(*s);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* user) {
    auto s = self(user).find(id);
    if (!s) return 0;
    std::lock_guard lock(s->mu);
    if (s->closed) return 0;
    if (s->abandoned) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    // A body of exactly cap bytes is allowed: with cap 10 and 8 stored, 2 more fit and 3 do not.
    // closed is set here so that on_stream_close, which follows the reset, leaves this error in
    // place.
    if (s->body.size() + len > s->cap) {
      s->error = fmt::format("response body larger than {} bytes", s->cap);
      s->closed = true;
      s->body.clear();
      s->body.shrink_to_fit();
      notify(*s);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    s->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
    auto& me = self(user);
    auto it = me.streams_.find(id);
    if (it == me.streams_.end()) return 0;
    // Taking the pointer out first keeps the state alive past the erase. It is declared before the
    // lock, so the mutex is released before the state can be freed.
    auto s = std::move(it->second);
    me.streams_.erase(it);
    std::lock_guard lock(s->mu);
    if (s->closed) return 0;
    s->closed = true;
    if (error_code != NGHTTP2_NO_ERROR) {
      s->error = fmt::format("stream error received: {}", nghttp2_http2_strerror(error_code));
    } else if (!s->head) {
      s->error = "stream closed before the answer's head";
    }
    notify(*s);
    return 0;
  }

  static ssize_t read_body(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void*) {
    auto* s = static_cast<StreamState*>(nghttp2_session_get_stream_user_data(session, id));
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto bytes = s->request_body.bytes();
    // The library calls again until the end flag is set: a 20000-byte body with length 16384 goes
    // out as 16384 and then 3616 bytes.
    std::size_t n = std::min(length, bytes.size() - s->body_offset);
    std::memcpy(buf, bytes.data() + s->body_offset, n);
    s->body_offset += n;
    if (s->body_offset == bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<StreamState>> streams_;
};

// bytes is taken by value so that the buffer lives in the coroutine for as long as the write runs.
rt::Task<boost::system::error_code> write_all(std::shared_ptr<asio::ip::tcp::socket> socket, std::string bytes) {
  auto [ec, written] = co_await asio::async_write(*socket, asio::buffer(bytes), kToken);
  (void)written;
  co_return ec;
}

// Writes every pending frame. False when the connection is no longer usable
// (`failure` says why, unless the goodbye simply ran out of time).
rt::Task<bool> flush(nghttp2_session* session, std::shared_ptr<asio::ip::tcp::socket> socket,
                     std::optional<rt::Clock::time_point> closing, std::chrono::milliseconds write_limit,
                     std::optional<std::string>& failure) {
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) {
      failure = nghttp2_strerror(static_cast<int>(n));
      co_return false;
    }
    if (n == 0) co_return true;
    // The block belongs to nghttp2 and is valid only until its next send call, so it is copied.
    std::string out(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    // Each block gets a fresh write_limit, but once closing is set they share one deadline, which
    // gives the goodbye a fixed end.
    auto deadline = closing ? *closing : rt::Clock::now() + write_limit;
    auto r = co_await rt::timeout_at(deadline, write_all(socket, std::move(out)));
    if (!r) {
      if (!closing) failure = "timed out writing to the peer";
      co_return false;
    }
    if (*r) {
      if (!closing) failure = ::base::io_error_from(*r).message;
      co_return false;
    }
  }
}

}  // namespace

rt::Task<void> run_connection(asio::ip::tcp::socket socket_in, rt::mpsc::Receiver<Command> commands,
                              ConnectionLimits limits) {
  auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(socket_in));
  Session session;
  std::optional<std::string> failure;

  auto [chunk_tx, chunk_rx] = rt::mpsc::channel<ReadChunk>(2);
  asio::co_spawn(co_await asio::this_coro::executor, read_socket(socket, std::move(chunk_tx)), asio::detached);

  // Empty SETTINGS: the library's defaults.
  nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, nullptr, 0);
  std::optional<rt::Clock::time_point> closing;  // set once the sending side is gone

  bool ok = co_await flush(session.get(), socket, closing, limits.write, failure);
  while (ok) {
    if (!nghttp2_session_want_read(session.get()) && !nghttp2_session_want_write(session.get())) break;
    auto until = closing ? *closing : rt::Clock::time_point::max();
    // Commands are no longer awaited once closing is set: that channel has ended and would
    // otherwise be ready again on each turn.
    auto ev = co_await rt::select(rt::when(!closing, rt::recv(commands)), rt::recv(chunk_rx), rt::until(until));
    if (ev.index() == 0) {
      auto& cmd = std::get<0>(ev);
      if (!cmd) {
        // The client dropped its sending side: say goodbye and close in time.
        closing = rt::Clock::now() + limits.close;
        // This queues a GOAWAY; after flush has sent it the library wants neither to read nor to
        // write, and the loop ends at its first test.
        nghttp2_session_terminate_session(session.get(), NGHTTP2_NO_ERROR);
      } else {
        session.submit(*cmd);
      }
    } else if (ev.index() == 1) {
      auto& chunk = std::get<1>(ev);
      if (!chunk) break;
      if (chunk->ec) {
        // A peer that closes in the ordinary way is no failure, and neither is an error while we
        // are closing.
        if (chunk->ec != asio::error::eof && !closing) failure = ::base::io_error_from(chunk->ec).message;
        break;
      }
      // The callbacks run inside this call, so the streams are up to date when it returns; frames
      // they queue go out in the flush below.
      auto n = nghttp2_session_mem_recv(session.get(), reinterpret_cast<const uint8_t*>(chunk->data.data()),
                                        chunk->data.size());
      if (n < 0) {
        failure = nghttp2_strerror(static_cast<int>(n));
        break;
      }
    } else {
      break;  // the peer did not finish the goodbye in time
    }
    ok = co_await flush(session.get(), socket, closing, limits.write, failure);
  }

  boost::system::error_code ignored;
  // Closing ends the pending read in read_socket and with it that task. Errors are ignored because
  // the peer may have closed first.
  socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
  // This comes after the last flush, since streams_ owns the states that nghttp2 points to while
  // it sends bodies.
  session.fail_all(failure ? fmt::format("connection failed: {}", *failure) : std::string("connection closed"));
  if (failure) LOG_ERROR(kTarget, "http2 connection failed: {}", *failure);
}

}  // namespace detail
}  // namespace tandel::rest::base
