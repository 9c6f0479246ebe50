#pragma once
// A metrics collector for tests, written from what the pooler sends and
// expects: it listens on an abstract Unix socket, reads each connection's
// Hello, creates a shared-memory ring and replies QueueCreated, then reads
// Meta frames and checks every id against the hash of its name. The test
// reads the rings through it as the real collector would.
//
// Misbehaviour modes (for connections accepted after the mode is set) cover
// the ways a collector can fail the pooler.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake_collector {

enum class Mode {
  Normal,
  WrongVersion,      // replies WrongVersion { 3 }
  CloseBeforeReply,  // sends part of the reply frame and closes
  SlowReply,         // replies after reply_delay
  TooSmallObject,    // the object is one slot short of the stated ring
  StopReading,       // replies, then never reads again
  CloseAfterReply,   // replies, then closes the connection
};

struct Slot {
  std::uint64_t id;
  std::uint64_t kind;
  std::uint64_t value;
  friend bool operator==(const Slot&, const Slot&) = default;
};

class FakeCollector {
 public:
  explicit FakeCollector(std::uint64_t length = 1024, std::uint64_t batch_size = 1);
  ~FakeCollector();
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  // "@name" of the listening socket.
  const std::string& address() const { return address_; }

  void set_mode(Mode mode) { mode_ = mode; }
  void set_reply_delay(std::chrono::milliseconds delay) { reply_delay_ = delay.count(); }
  void set_ring(std::uint64_t length, std::uint64_t batch_size) {
    length_ = length;
    batch_size_ = batch_size;
  }

  // Connections that were sent a QueueCreated reply, in accept order.
  std::size_t connections() const;
  // Meta names received on connection `c`, in order.
  std::vector<std::string> names(std::size_t c) const;
  // Protocol violations seen (a malformed Hello, an id that is not its name's hash, ...).
  std::vector<std::string> problems() const;

  // Waits, at most `limit`, until `done` holds (checked on every event).
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The published, unread slots of connection `c`; advances its consumer index.
  std::vector<Slot> drain(std::size_t c);
  std::uint64_t write_index(std::size_t c) const;
  bool overflow(std::size_t c) const;
  void clear_overflow(std::size_t c);

 private:
  struct Connection;
  void accept_loop();
  void serve(Connection& c);
  bool sleep_unless_stopped(std::chrono::milliseconds d);
  void note_problem(std::string text);

  std::string address_;
  int listener_ = -1;
  int wake_ = -1;
  std::atomic<Mode> mode_{Mode::Normal};
  std::atomic<std::int64_t> reply_delay_{0};
  std::atomic<std::uint64_t> length_;
  std::atomic<std::uint64_t> batch_size_;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::string> problems_;
  std::size_t replied_ = 0;
  std::thread acceptor_;
};

}  // namespace fake_collector
