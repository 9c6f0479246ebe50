#pragma once
// A broken invariant of the cluster state: the node task that owns the state
// ends (the exception leaves the task and the runtime reports it), the rest
// of the process goes on.
#include <stdexcept>
#include <string>

namespace tandel {

class InvariantViolation : public std::logic_error {
 public:
  explicit InvariantViolation(const std::string& what) : std::logic_error(what) {}
};

}  // namespace tandel
