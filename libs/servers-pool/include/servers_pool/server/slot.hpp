#pragma once
#include <memory>
#include <utility>

namespace servers_pool::server::shared {

class Shared;

// One backend's place in its instance's connection count while the backend
// is out of every collection: between the end of its attempt and the pool
// manager, with a reset or drop task, in a `Put`. Made before the backend
// leaves a collection (or its attempt's entry), so that the count never
// misses it. `settle()` once the backend is pooled again (it is counted
// there); otherwise releasing the slot, after the backend was closed, frees
// the place and tells the pool manager. Move-only; an empty slot does
// nothing. A backend carries its own (`Backend::slot`), declared first so
// that it is released after the connection closes.
class Slot {
 public:
  Slot() noexcept = default;
  explicit Slot(std::shared_ptr<Shared> shared) noexcept;
  Slot(Slot&& o) noexcept = default;
  Slot& operator=(Slot&& o) noexcept {
    if (this != &o) {
      release();
      shared_ = std::move(o.shared_);
    }
    return *this;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { release(); }

  // The backend is back in a collection of the instance: the place is
  // handed over without a word.
  void settle() noexcept;
  explicit operator bool() const noexcept { return shared_ != nullptr; }

 private:
  void release() noexcept;
  std::shared_ptr<Shared> shared_;
};

}  // namespace servers_pool::server::shared
