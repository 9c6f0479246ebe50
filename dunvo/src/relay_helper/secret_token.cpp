/*
 * Keeps the table of client sessions by secret token, guarded by one mutex. A token enters through
 * generate without a sender, receives its cancel sender and task handle through set_sender when
 * relaying is about to start, and leaves through remove. Whether an entry has a sender is what
 * tells find and interrupt_relaying that its session relays.
 */
#include "dunvo/relay_helper/secret_token.hpp"

#include <limits>
#include <vector>

#include "base/log.hpp"
#include "dunvo/secure_random.hpp"

namespace dunvo::relay_helper {

SecretToken CancellationTokens::generate() {
  for (;;) {
    // Drawn before the lock: the generator is the slow part.
    const SecretToken token{
        .process_id = static_cast<std::int32_t>(secure_random::uniform(2, std::numeric_limits<std::int32_t>::max())),
        .secret_key = static_cast<std::int32_t>(secure_random::next_u32()),
    };
    std::lock_guard lock(mu_);
    // The duplicate check and the reservation are one step under the lock, so two callers cannot
    // get the same token; on a clash the loop draws again.
    if (entries_.try_emplace(token).second) return token;
  }
}

void CancellationTokens::set_sender(const SecretToken& token, CancelSender sender, rt::AbortHandle task) {
  std::lock_guard lock(mu_);
  // The token should still be in the table, since the subscript creates an entry for one that is
  // not.
  Entry& entry = entries_[token];
  entry.sender = std::move(sender);
  entry.task = std::move(task);
}

CancellationTokens::Lookup CancellationTokens::find(const SecretToken& token,
                                                    std::optional<CancelSender>& sender) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(token);
  if (it == entries_.end()) return Lookup::Unknown;
  if (!it->second.sender) return Lookup::NotRelaying;
  // Copied out, so that the caller can send without holding the lock.
  sender = *it->second.sender;
  return Lookup::Relaying;
}

void CancellationTokens::remove(const SecretToken& token) {
  std::optional<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(token);
    if (it == entries_.end()) return;
    dropped = std::move(it->second);
    entries_.erase(it);
  }
  // The sender goes (and may wake the session's receiver) outside the lock.
}

void CancellationTokens::interrupt_relaying() {
  std::vector<rt::AbortHandle> relaying;
  {
    std::lock_guard lock(mu_);
    for (const auto& [token, entry] : entries_) {
      // Sessions still in their start-up have no sender and are passed over. The handles are
      // copied so that the aborts run after unlocking: an aborted session removes its token, which
      // needs this same mutex.
      if (entry.sender) relaying.push_back(entry.task);
    }
  }
  for (const auto& task : relaying) {
    log_relay_interrupted();
    task.abort();
  }
}

void log_relay_interrupted() {
  LOG_INFO("dunvo::relay_helper", "Interrupting the relay process since abort has been requested");
}

std::size_t CancellationTokens::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace dunvo::relay_helper
