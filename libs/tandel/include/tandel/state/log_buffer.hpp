#pragma once
// The entries of the replicated log that are not compacted away yet: the
// leader sends them, the followers fill them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/container/devector.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "tandel/base.hpp"
#include "tandel/rpc.hpp"
#include "tandel/state/log.hpp"
#include "unix_ts/timestamp.hpp"

namespace tandel::state::log_buffer {

using unix_ts::Timestamp;

enum class LogErrorKind { WrongCommitCount, LogNotFound };
struct LogError : ::base::Error<LogErrorKind> {
  using ::base::Error<LogErrorKind>::Error;
  std::uint64_t count = 0;           // WrongCommitCount
  std::uint64_t max_apply_count = 0;  // WrongCommitCount
  base::LogIndex index = 0;          // LogNotFound
  base::LogIndex minimum_index = 0;  // LogNotFound

  // The variant with its fields by name:
  // "LogNotFound { index: LogIndex(3), minimum_index: LogIndex(5) }".
  std::string debug() const;
};
// "apply count({}) > maximum log count({})"
LogError wrong_commit_count(std::uint64_t count, std::uint64_t max_apply_count);
// "log not found at index {}, minimum index is {}"
LogError log_not_found(base::LogIndex index, base::LogIndex minimum_index);
// "LogError :: WrongCommitCount", "LogError :: LogNotFound"
std::string_view description(LogErrorKind kind) noexcept;

struct BufferedLog {
  std::optional<Timestamp> last_sent;  // the leader's last send of this entry
  Log log;
};

class LogBuffer {
 public:
  // Consecutive indexes from min_index; each prev_log_term is the term of the
  // entry before it. Never emptied once it held an entry.
  boost::container::devector<BufferedLog> entries;
  base::LogIndex min_index = 0;        // first entry's index; 0 while never filled
  base::LogIndex replicate_index = 0;  // first index the leader still sends

  static LogBuffer init(std::vector<Log> logs);

  bool empty() const noexcept { return entries.empty(); }
  // The last held index; 0 when empty.
  base::LogIndex last_index() const noexcept { return entries.empty() ? 0 : entries.back().log.index; }
  base::Term last_term() const noexcept { return entries.empty() ? 0 : entries.back().log.term; }
  // The entry at `index`, when held.
  const Log* find(base::LogIndex index) const noexcept;
  BufferedLog* find_mut(base::LogIndex index) noexcept;
  // The entry at `index`, or why it is not there.
  std::expected<const Log*, LogError> get(base::LogIndex index) const;

  // Queues, through `sender.push_back(Rpc)`, every entry from
  // replicate_index on whose last send is older than `retry`; true when
  // something was queued.
  template <class Sender>
  bool replicate_logs(Timestamp now, base::Term term, std::chrono::nanoseconds retry, Sender& sender);

 private:
  bool replicate_index_held() const;
};

template <class Sender>
bool LogBuffer::replicate_logs(Timestamp now, base::Term term, std::chrono::nanoseconds retry, Sender& sender) {
  if (!replicate_index_held()) return false;
  bool sent = false;
  for (std::size_t i = static_cast<std::size_t>(replicate_index - min_index); i < entries.size(); ++i) {
    BufferedLog& e = entries[i];
    if (e.last_sent && *e.last_sent + retry > now) continue;
    e.last_sent = now;
    rpc::Rpc message = rpc::Rpc::AppendEntry{term, e.log.index - 1, e.log.prev_log_term, e.log.term, e.log.payload};
    DUNVO_LOG(Info, "tandel::state::log_buffer", "sending rpc {}", message.to_string());
    sender.push_back(std::move(message));
    sent = true;
  }
  return sent;
}

}  // namespace tandel::state::log_buffer
