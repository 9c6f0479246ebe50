/*
 * Builds Unix-domain addresses from paths or from what the system reports, and orders them by
 * path. from_sockaddr works out how many bytes belong to the path and passes them to from_path,
 * which enforces the length limit. Comparison splits both paths into components on the fly,
 * without allocating, so different spellings of a path can be equal.
 */
#include "connection/addr/uds.hpp"

#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "base/escape.hpp"

namespace connection::addr::uds {

std::string Error::debug() const {
  return fmt::format("TooLong {{ provided: {}, expected: {}, path: {} }}", provided, expected,
                     base::escape::str_debug(path));
}

Error too_long(std::string_view path) {
  Error e(ErrorKind::TooLong, fmt::format("Address is too long: {} > {}", path.size(), kMaxPathLen));
  e.provided = path.size();
  e.path = std::string(path);
  return e;
}

// The limit keeps the last of the 108 bytes zero. "/tmp/a" has 6 bytes and gives a socket length
// of 8; an empty path gives 2, which is how is_unnamed recognises it.
std::expected<UnixSocketAddr, Error> UnixSocketAddr::from_path(std::string_view path) {
  if (path.size() > kMaxPathLen) return std::unexpected(too_long(path));
  UnixSocketAddr a;
  std::memcpy(a.path_.data(), path.data(), path.size());
  a.socket_length_ = static_cast<std::uint32_t>(path.size() + 2);
  return a;
}

std::expected<UnixSocketAddr, Error> UnixSocketAddr::from_sockaddr(const sockaddr_un& sa, socklen_t len) {
  constexpr auto offset = offsetof(sockaddr_un, sun_path);
  if (static_cast<std::size_t>(len) <= offset) return UnixSocketAddr();
  // The reported length may exceed the structure, so the search is held to the path area.
  const std::size_t area = std::min(static_cast<std::size_t>(len) - offset, sizeof sa.sun_path);
  // A leading zero marks an abstract name, which has no path.
  if (sa.sun_path[0] == '\0') return UnixSocketAddr();
  // The length may or may not count a terminating zero. If all 108 bytes are used without one,
  // from_path refuses the result as too long.
  const void* nul = std::memchr(sa.sun_path, 0, area);
  const std::size_t n = nul ? static_cast<const char*>(nul) - sa.sun_path : area;
  return from_path(std::string_view(sa.sun_path, n));
}

// The view points into this object and must not outlive it.
std::optional<std::string_view> UnixSocketAddr::as_path() const noexcept {
  if (is_unnamed()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(path_.data()), socket_length_ - 2);
}

namespace {

// Components of a path in the order they are compared: root before the
// current directory before the parent before names.
enum class ComponentKind : std::uint8_t { RootDir, CurDir, ParentDir, Normal };

struct Component {
  ComponentKind kind;
  std::string_view name;
};

class Components {
 public:
  explicit Components(std::string_view p) noexcept : rest_(p) {
    if (!rest_.empty() && rest_.front() == '/') {
      root_ = true;
    } else if (rest_ == "." || rest_.starts_with("./")) {
      // A leading "." is kept for relative paths; elsewhere it is dropped.
      cur_ = true;
    }
  }

  // Gives the root or leading "." once, then the names, skipping empty and "." parts: "/a//b/."
  // yields the root, "a" and "b".
  std::optional<Component> next() noexcept {
    if (root_) {
      root_ = false;
      return Component{ComponentKind::RootDir, {}};
    }
    if (cur_) {
      cur_ = false;
      // Removes just the dot; a slash after it yields an empty part, which the loop skips.
      rest_.remove_prefix(1);
      return Component{ComponentKind::CurDir, {}};
    }
    while (!rest_.empty()) {
      const std::size_t slash = rest_.find('/');
      const std::string_view part = rest_.substr(0, slash);
      rest_.remove_prefix(slash == std::string_view::npos ? rest_.size() : slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") return Component{ComponentKind::ParentDir, {}};
      return Component{ComponentKind::Normal, part};
    }
    return std::nullopt;
  }

 private:
  std::string_view rest_;
  bool root_ = false;
  bool cur_ = false;
};

// The first difference decides, and a path that runs out first is smaller, so "a" comes before
// "a/b". Also "a/b" comes before "a-b", because "a" is compared with "a-b", although plain byte
// order would put them the other way round.
std::weak_ordering compare_paths(std::string_view a, std::string_view b) noexcept {
  Components ca(a), cb(b);
  while (true) {
    auto x = ca.next();
    auto y = cb.next();
    if (!x || !y) {
      if (!x && !y) return std::weak_ordering::equivalent;
      return !x ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    if (x->kind != y->kind) return x->kind < y->kind ? std::weak_ordering::less : std::weak_ordering::greater;
    if (const int c = x->name.compare(y->name); c != 0) {
      return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
    }
  }
}

}  // namespace

std::weak_ordering operator<=>(const UnixSocketAddr& a, const UnixSocketAddr& b) noexcept {
  const auto pa = a.as_path();
  const auto pb = b.as_path();
  if (!pa || !pb) {
    if (!pa && !pb) return std::weak_ordering::equivalent;
    return !pa ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return compare_paths(*pa, *pb);
}

}  // namespace connection::addr::uds
