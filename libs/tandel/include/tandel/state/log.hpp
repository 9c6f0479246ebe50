#pragma once
// One entry of the replicated log: its position, the term that made it, the
// term of the entry before it, and the payload.
#include <string>

#include "tandel/base.hpp"
#include "tandel/logs.hpp"

namespace tandel::state::log_buffer {

struct Log {
  base::LogIndex index = 0;
  base::Term term = 0;
  base::Term prev_log_term = 0;  // term of the entry at index - 1 (0 before the first)
  logs::ClusterLog payload;

  // "Log { index: LogIndex(3), term: Term(1), prev_log_term: Term(1), payload: ... }"
  std::string debug() const;

  friend bool operator==(const Log&, const Log&) = default;
};

}  // namespace tandel::state::log_buffer
