#pragma once
// A client's cancellation token and the registry every client task shares.
//
// The token is what the client receives in BackendKeyData and presents again
// in a CancelRequest on another connection. The registry maps each token
// handed out to the cancel channel of the session that owns it; the entry has
// no sender while that session is still in its handshake. A relaying entry
// also holds its session's task, so that a shutdown can stop every relay at
// once (the relay runs inside the client task; nothing else watches the
// shutdown for it). The mutex guards a few map operations and is never held
// across a wait.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "relay/cancel_signal.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

namespace dunvo::relay_helper {

struct SecretToken {
  std::int32_t process_id = 0;
  std::int32_t secret_key = 0;
  friend bool operator==(const SecretToken&, const SecretToken&) = default;
};

struct SecretTokenHash {
  std::size_t operator()(const SecretToken& t) const noexcept {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(static_cast<std::uint32_t>(t.process_id)) << 32 |
                                      static_cast<std::uint32_t>(t.secret_key));
  }
};

// "Cancel what you are running", and the wait of whoever asked until it has
// been dealt with (relay/cancel_signal.hpp). The relay engine's own cancel
// channel is this one, so that the session hands its receiver over as it
// is, with no task in between.
using CancelSignal = relay::CancelSignal;
using CancelSender = relay::CancelSender;
using CancelReceiver = relay::CancelReceiver;

class CancellationTokens {
 public:
  // What a lookup found.
  enum class Lookup { Unknown, NotRelaying, Relaying };

  // A fresh token, absent until now and present (without a sender) from now
  // on. The process id is drawn from [2, 2^31 - 1] and the key over all 32
  // bits, both from the thread's cryptographically strong generator.
  SecretToken generate();

  // Hands the owning session's cancel channel and task to the registry. The
  // entry is always there: its task made it and only its task removes it.
  void set_sender(const SecretToken& token, CancelSender sender, rt::AbortHandle task);

  // The owner's sender copied out under the lock, for a send after it.
  Lookup find(const SecretToken& token, std::optional<CancelSender>& sender) const;

  // Drops the entry (closing its cancel channel, if any).
  void remove(const SecretToken& token);

  std::size_t size() const;

  // On shutdown: aborts the task of every session that relays now, logging
  // the interruption for each. Sessions that register later see the
  // shutdown watch themselves.
  void interrupt_relaying();

 private:
  struct Entry {
    std::optional<CancelSender> sender;
    rt::AbortHandle task;
  };
  mutable std::mutex mu_;
  std::unordered_map<SecretToken, Entry, SecretTokenHash> entries_;
};

// The line a relaying session leaves when the shutdown stops it.
void log_relay_interrupted();

using SharedCancellationTokens = std::shared_ptr<CancellationTokens>;

// The token drawn for one client and put into `tokens`.
inline SecretToken generate_cancellation_token(CancellationTokens& tokens) { return tokens.generate(); }

}  // namespace dunvo::relay_helper
