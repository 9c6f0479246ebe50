/*
 * Runs one acceptor thread plus one thread per accepted socket. Each connection thread answers a
 * length-prefixed greeting with the name and geometry of a new shared-memory ring, then records
 * the metric names that arrive; the samples themselves are read straight from the mapping by the
 * caller's thread. mutex_ guards the connection list, names, problems and reply count, while
 * settings and the stop flag are atomics, and changed_ wakes whoever waits on either. Teardown
 * order matters: stop flag, acceptor join, socket shutdown, then join and release per connection.
 */
#include "fake_collector.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "metric_types/metric_id.hpp"

namespace fake_collector {

namespace {

// Shared by socket and ring names; together with the pid it keeps several collectors in one
// process apart.
std::atomic<int> g_counter{0};

using Bytes = std::vector<std::uint8_t>;

void put_u32_le(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64_le(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Starts at the top byte, p[7], and works bytewise, so `p` needs no alignment: an id after a
// 3-byte name sits at offset 11.
std::uint64_t get_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// A frame: u32 big-endian body length, then the body.
Bytes framed(const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out;
  out.reserve(4 + body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would end the test process.
bool write_all(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}
bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, out + done, n - done);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}
// One frame's body, or nothing at the end of the stream.
std::optional<Bytes> read_frame(int fd) {
  std::uint8_t h[4];
  if (!read_exact(fd, h, 4)) return std::nullopt;
  const std::uint32_t n = std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
  // Bounds the allocation to 16 MiB; a longer frame ends the connection just as end of stream
  // does.
  if (n > (1u << 24)) return std::nullopt;
  Bytes body(n);
  if (!read_exact(fd, body.data(), n)) return std::nullopt;
  return body;
}

}  // namespace

// Held by unique_ptr, so the reference given to its thread survives growth of the vector. An empty
// shm_name and a null base mean that no ring was made, which the destructor checks.
struct FakeCollector::Connection {
  int fd = -1;
  std::string shm_name;
  std::uint8_t* base = nullptr;
  std::size_t size = 0;
  std::uint64_t length = 0;
  std::vector<std::string> names;
  std::thread thread;

  // `offset` is in bytes and must be a multiple of 8.
  std::uint64_t& word(std::size_t offset) const { return *reinterpret_cast<std::uint64_t*>(base + offset); }
};

FakeCollector::FakeCollector(std::uint64_t length, std::uint64_t batch_size) : length_(length), batch_size_(batch_size) {
  const int n = g_counter.fetch_add(1);
  const std::string name = fmt::format("dunvo-fake-collector-{}-{}", ::getpid(), n);
  address_ = "@" + name;
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which selects the abstract namespace; address_ spells
  // that byte "@".
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  // Every byte within the length belongs to an abstract name, so passing sizeof sa would bind a
  // different, zero-padded name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listener_, 16) != 0) {
    note_problem(fmt::format("cannot listen: {}", std::strerror(errno)));
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeCollector::~FakeCollector() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex although atomic: otherwise a waiter that has just tested it but not yet
    // slept could miss the notification.
    stop_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
  // After this join connections_ can't grow, so the last loop may walk it unlocked, as it must:
  // the threads it joins take the mutex themselves.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Wakes threads blocked in read; the descriptor is closed only after its thread has ended, so
    // its number can't be reused under it.
    for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
  }
  changed_.notify_all();
  for (auto& c : connections_) {
    if (c->thread.joinable()) c->thread.join();
    if (c->base != nullptr) ::munmap(c->base, c->size);
    if (!c->shm_name.empty()) ::shm_unlink(c->shm_name.c_str());
    ::close(c->fd);
  }
  ::close(listener_);
  ::close(wake_);
}

void FakeCollector::accept_loop() {
  while (!stop_) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    auto& c = *connections_.emplace_back(std::make_unique<Connection>());
    c.fd = fd;
    c.thread = std::thread([this, &c] { serve(c); });
  }
}

// True if the whole time passed, false if the collector is stopping.
bool FakeCollector::sleep_unless_stopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, d, [this] { return stop_.load(); });
}

void FakeCollector::note_problem(std::string text) {
  {
    std::lock_guard lock(mutex_);
    problems_.push_back(std::move(text));
  }
  changed_.notify_all();
}

void FakeCollector::serve(Connection& c) {
  // Read once, so a later set_mode can't change an exchange halfway.
  const Mode mode = mode_;
  auto hello = read_frame(c.fd);
  if (!hello) return;
  const Bytes expected_hello = {2, 0, 0, 0, 0, 0, 0, 0};
  if (*hello != expected_hello) note_problem(fmt::format("unexpected Hello body of {} bytes", hello->size()));

  if (mode == Mode::WrongVersion) {
    Bytes body;
    put_u32_le(body, 0);
    put_u64_le(body, 3);
    write_all(c.fd, framed(body));
    return;
  }
  if (mode == Mode::SlowReply && !sleep_unless_stopped(std::chrono::milliseconds(reply_delay_.load()))) return;

  const std::uint64_t length = length_;
  const std::uint64_t batch = batch_size_;
  // A 64-byte header, then 24 bytes per slot: length 1024 gives 24640 bytes, or 24616 for
  // TooSmallObject.
  const std::size_t size = 64 + 24 * length;
  const std::size_t object_size = mode == Mode::TooSmallObject ? size - 24 : size;
  const int n = g_counter.fetch_add(1);
  std::string shm_name = fmt::format("/dunvo-fake-ring-{}-{}", ::getpid(), n);
  const int shm = ::shm_open(shm_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (shm < 0 || ::ftruncate(shm, static_cast<off_t>(object_size)) != 0) {
    note_problem(fmt::format("cannot create {}: {}", shm_name, std::strerror(errno)));
    return;
  }
  void* base = ::mmap(nullptr, object_size, PROT_READ | PROT_WRITE, MAP_SHARED, shm, 0);
  ::close(shm);
  {
    std::lock_guard lock(mutex_);
    c.shm_name = shm_name;
    c.base = static_cast<std::uint8_t*>(base);
    c.size = object_size;
    c.length = length;
  }

  Bytes body;
  // Body layout: u32 1, u64 name length, name, u64 ring length, u64 batch size.
  put_u32_le(body, 1);
  put_u64_le(body, shm_name.size());
  body.insert(body.end(), shm_name.begin(), shm_name.end());
  put_u64_le(body, length);
  put_u64_le(body, batch);
  const Bytes frame = framed(body);
  if (mode == Mode::CloseBeforeReply) {
    // The 4-byte length prefix and 2 bytes of body: the peer learns the size but never gets the
    // rest.
    write_all(c.fd, Bytes(frame.begin(), frame.begin() + 6));
    ::shutdown(c.fd, SHUT_RDWR);
    return;
  }
  // Counted before the reply leaves: the client acts on the reply at once,
  // and a test that looks right after its call must see the connection.
  {
    std::lock_guard lock(mutex_);
    ++replied_;
  }
  if (!write_all(c.fd, frame)) {
    std::lock_guard lock(mutex_);
    --replied_;
    return;
  }
  changed_.notify_all();

  if (mode == Mode::CloseAfterReply) {
    ::shutdown(c.fd, SHUT_RDWR);
    return;
  }
  if (mode == Mode::StopReading) {
    // The socket stays open but unread, so the peer's data piles up in the kernel buffers until
    // teardown.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stop_.load(); });
    return;
  }
  while (auto meta = read_frame(c.fd)) {
    // Meta: u64 name length, the name, u64 id.
    if (meta->size() < 16 || get_u64_le(meta->data()) != meta->size() - 16) {
      // A 3-byte name needs a 19-byte body. Framing is still intact here, so reading goes on with
      // the next frame.
      note_problem(fmt::format("malformed Meta body of {} bytes", meta->size()));
      continue;
    }
    std::string name(reinterpret_cast<const char*>(meta->data() + 8), meta->size() - 16);
    const std::uint64_t id = get_u64_le(meta->data() + 8 + name.size());
    // Checked before the name is stored, so a test that sees the name also sees its problem.
    if (id != metric_types::metric_id::MetricId::from_name(name).value()) {
      note_problem(fmt::format("id {} is not the hash of \"{}\"", id, name));
    }
    {
      std::lock_guard lock(mutex_);
      c.names.push_back(std::move(name));
    }
    changed_.notify_all();
  }
}

std::size_t FakeCollector::connections() const {
  std::lock_guard lock(mutex_);
  return replied_;
}

std::vector<std::string> FakeCollector::names(std::size_t c) const {
  std::lock_guard lock(mutex_);
  return c < connections_.size() ? connections_[c]->names : std::vector<std::string>{};
}

std::vector<std::string> FakeCollector::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

// Calls `done` without holding the mutex, since predicates may use accessors that lock it. A last
// check at the deadline still counts.
bool FakeCollector::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    std::unique_lock lock(mutex_);
    // Ring contents change without an event from the socket: look again
    // every few milliseconds as well.
    changed_.wait_for(lock, std::chrono::milliseconds(5));
    if (std::chrono::steady_clock::now() >= until) return done();
  }
  return true;
}

std::vector<Slot> FakeCollector::drain(std::size_t index) {
  Connection* c;
  {
    std::lock_guard lock(mutex_);
    c = connections_.at(index).get();
  }
  std::vector<Slot> out;
  auto consumer = std::atomic_ref(c->word(0));
  // Acquire makes slots written before the peer's release store of this index visible.
  const std::uint64_t end = std::atomic_ref(c->word(8)).load(std::memory_order_acquire);
  std::uint64_t i = consumer.load(std::memory_order_relaxed);
  // Equal indices mean empty. With length 4, consumer 3 and end 1, slots 3 and 0 are read and the
  // consumer becomes 1.
  while (i != end) {
    const std::uint8_t* slot = c->base + 64 + 24 * i;
    out.push_back(Slot{get_u64_le(slot), get_u64_le(slot + 8), get_u64_le(slot + 16)});
    i = (i + 1) % c->length;
  }
  // Release, so the slots are copied out before the peer can see them as free.
  consumer.store(i, std::memory_order_release);
  return out;
}

std::uint64_t FakeCollector::write_index(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return std::atomic_ref(connections_.at(index)->word(8)).load(std::memory_order_acquire);
}

bool FakeCollector::overflow(std::size_t index) const {
  std::lock_guard lock(mutex_);
  // The flag is a single header byte at offset 16, after the two index words.
  return std::atomic_ref(connections_.at(index)->base[16]).load(std::memory_order_relaxed) != 0;
}

void FakeCollector::clear_overflow(std::size_t index) {
  std::lock_guard lock(mutex_);
  std::atomic_ref(connections_.at(index)->base[16]).store(0, std::memory_order_relaxed);
}

}  // namespace fake_collector
