/*
 * Holds a run of log entries with consecutive indexes, so that an entry's position is its index
 * minus min_index. The lookups depend on that: whoever changes entries must leave no gap and keep
 * min_index equal to the first entry's index. The error helpers only build values; the checks are
 * made by their callers.
 */
#include "tandel/state/log_buffer.hpp"

#include <fmt/format.h>

namespace tandel::state::log_buffer {

LogError wrong_commit_count(std::uint64_t count, std::uint64_t max_apply_count) {
  LogError e(LogErrorKind::WrongCommitCount,
             fmt::format("apply count({}) > maximum log count({})", count, max_apply_count));
  e.count = count;
  e.max_apply_count = max_apply_count;
  return e;
}

LogError log_not_found(base::LogIndex index, base::LogIndex minimum_index) {
  LogError e(LogErrorKind::LogNotFound, fmt::format("log not found at index {}, minimum index is {}", index, minimum_index));
  e.index = index;
  e.minimum_index = minimum_index;
  return e;
}

std::string_view description(LogErrorKind kind) noexcept {
  return kind == LogErrorKind::WrongCommitCount ? "LogError :: WrongCommitCount" : "LogError :: LogNotFound";
}

std::string LogError::debug() const {
  if (kind == LogErrorKind::WrongCommitCount) {
    return fmt::format("WrongCommitCount {{ count: {}, max_apply_count: {} }}", count, max_apply_count);
  }
  return fmt::format("LogNotFound {{ index: {}, minimum_index: {} }}", base::log_index_debug(index),
                     base::log_index_debug(minimum_index));
}

// Expects logs in ascending order without gaps, as only the first index is read. Without logs both
// indexes are 0, which the code appending the first entry takes as its cue to set them.
LogBuffer LogBuffer::init(std::vector<Log> logs) {
  LogBuffer b;
  b.entries.reserve(std::max<std::size_t>(64, logs.size()));
  for (auto& l : logs) b.entries.push_back(BufferedLog{std::nullopt, std::move(l)});
  b.min_index = b.replicate_index = b.entries.empty() ? 0 : b.entries.front().log.index;
  return b;
}

// Testing index < min_index first keeps the unsigned subtraction from wrapping. With min_index 10
// and 5 entries, 14 is at position 4, and 15 gives nullptr.
const Log* LogBuffer::find(base::LogIndex index) const noexcept {
  if (entries.empty() || index < min_index || index - min_index >= entries.size()) return nullptr;
  return &entries[static_cast<std::size_t>(index - min_index)].log;
}

BufferedLog* LogBuffer::find_mut(base::LogIndex index) noexcept {
  if (entries.empty() || index < min_index || index - min_index >= entries.size()) return nullptr;
  return &entries[static_cast<std::size_t>(index - min_index)];
}

std::expected<const Log*, LogError> LogBuffer::get(base::LogIndex index) const {
  if (const Log* l = find(index)) return l;
  return std::unexpected(log_not_found(index, min_index));
}

// Tests the lower bound only. An empty buffer from init has both indexes at 0 and returns true.
bool LogBuffer::replicate_index_held() const {
  if (replicate_index < min_index) {
    DUNVO_LOG(Error, "tandel::state::log_buffer", "trying to get log#{}, minimum log in bufffer is #{}. replicate log index = {}",
              replicate_index, min_index, replicate_index);
    return false;
  }
  return true;
}

}  // namespace tandel::state::log_buffer
