#include "dunvo/relay_helper/secret_token.hpp"

#include <limits>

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
    if (entries_.try_emplace(token, std::nullopt).second) return token;
  }
}

void CancellationTokens::set_sender(const SecretToken& token, CancelSender sender) {
  std::lock_guard lock(mu_);
  entries_[token] = std::move(sender);
}

CancellationTokens::Lookup CancellationTokens::find(const SecretToken& token,
                                                    std::optional<CancelSender>& sender) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(token);
  if (it == entries_.end()) return Lookup::Unknown;
  if (!it->second) return Lookup::NotRelaying;
  sender = *it->second;
  return Lookup::Relaying;
}

void CancellationTokens::remove(const SecretToken& token) {
  std::optional<CancelSender> dropped;
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(token);
    if (it == entries_.end()) return;
    dropped = std::move(it->second);
    entries_.erase(it);
  }
  // The sender goes (and may wake the session's receiver) outside the lock.
}

std::size_t CancellationTokens::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace dunvo::relay_helper
