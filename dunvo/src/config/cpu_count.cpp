/*
 * Works out how many CPUs this process may use: the smaller of its affinity mask and its cgroup
 * CPU quota, but at least one. The quota is found by matching the process's lines in
 * /proc/self/cgroup with the cgroup mounts in /proc/self/mountinfo and reading the quota files
 * below the matching mount. Whatever is absent, unreadable or unlimited counts as no limit, so
 * detection does not fail. read_config() uses the result when `worker_threads` is not given.
 */
#include "dunvo/config/cpu_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace dunvo::config::cpu_count {

namespace {

// Reads until the end of the stream instead of asking for the size first, because files under
// /proc report a size of 0. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The whole text must be a number once newlines and spaces are trimmed: "100000\n" gives 100000,
// "12x" and an empty text give nullopt. A negative number is passed on and left to limit_of().
std::optional<std::int64_t> parse_int(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept, so a text ending in a newline yields an empty last line, which the
// callers skip for want of a separator. The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Rounds up, so a fraction of a CPU still counts as one: 150000 over 100000 gives 249999 / 100000
// = 2, and 50000 gives 1. Version 1 writes -1 for no quota, which the first test turns into
// nullopt.
std::optional<std::uint64_t> limit_of(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<std::uint64_t>((quota + period - 1) / period);
}

// A cgroup hierarchy's directory for this process: the mount point of the
// hierarchy and the process's path within it (relative to the mount's root).
struct Mount {
  // The directory inside the hierarchy that appears at the mount point; not "/" when only a
  // subtree is mounted, as in many containers.
  std::string root;
  std::string point;
  std::string fstype;
  // For version 1 this names the controllers the hierarchy carries.
  std::string super_options;
};

// A variable number of optional fields stands before " - ", so each line is cut there and fields
// are counted from the start of either half. From "36 25 0:31 / /sys/fs/cgroup rw - cgroup2
// cgroup2 rw" come root "/", point "/sys/fs/cgroup", type "cgroup2" and options "rw".
std::vector<Mount> cgroup_mounts(const std::string& mountinfo) {
  std::vector<Mount> out;
  for (std::string_view line : split(mountinfo, '\n')) {
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto left = split(line.substr(0, dash), ' ');
    const auto right = split(line.substr(dash + 3), ' ');
    if (left.size() < 5 || right.size() < 3) continue;
    if (right[0] != "cgroup" && right[0] != "cgroup2") continue;
    out.push_back(Mount{std::string(left[3]), std::string(left[4]), std::string(right[0]), std::string(right[2])});
  }
  return out;
}

// Both the mount point and the remaining path lose their leading slash, because appending an
// absolute path would discard `root`. With mount root "/box/a1", point "/sys/fs/cgroup" and path
// "/box/a1/job", the result below "/" is "/sys/fs/cgroup/job".
std::filesystem::path cgroup_dir(const std::filesystem::path& root, const Mount& mount, std::string_view path) {
  std::string_view relative = path;
  if (mount.root != "/" && relative.starts_with(mount.root)) relative.remove_prefix(mount.root.size());
  std::string dir = std::filesystem::path(mount.point).relative_path().string();
  std::filesystem::path out = root / dir;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (!relative.empty()) out /= std::string(relative);
  return out;
}

// Compares whole items, so "cpuset,cpuacct" does not count as having "cpu".
bool has_option(std::string_view options, std::string_view wanted) {
  for (auto option : split(options, ',')) {
    if (option == wanted) return true;
  }
  return false;
}

}  // namespace

// If the mask can't be read, for instance because the machine has more CPUs than cpu_set_t can
// hold, the number of online CPUs is used, and 1 if that is unknown too.
std::uint64_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint64_t>(n);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint64_t>(online) : 1;
}

// `root` is normally "/"; another directory with the same layout below it works as well. Lines
// look like "0::/path" for version 2 and "4:cpu,cpuacct:/path" for version 1, and they are cut at
// the first two colons only, so the path may contain more. The first line that leads to quota
// files decides the result.
std::optional<std::uint64_t> cgroup_cpu_limit(const std::filesystem::path& root) {
  const auto cgroups = read_text(root / "proc/self/cgroup");
  const auto mountinfo = read_text(root / "proc/self/mountinfo");
  if (!cgroups || !mountinfo) return std::nullopt;
  const auto mounts = cgroup_mounts(*mountinfo);

  for (std::string_view line : split(*cgroups, '\n')) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      // Version 2: one unified hierarchy, "max 100000" or "150000 100000".
      for (const Mount& m : mounts) {
        if (m.fstype != "cgroup2") continue;
        const auto max = read_text(cgroup_dir(root, m, path) / "cpu.max");
        // Not the end of the search: the root cgroup has no cpu.max, and on a mixed setup the cpu
        // controller may sit in a version 1 hierarchy named on another line.
        if (!max) continue;
        std::string_view text = *max;
        while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        const auto parts = split(text, ' ');
        if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
        const auto quota = parse_int(parts[0]);
        const auto period = parse_int(parts[1]);
        if (!quota || !period) return std::nullopt;
        return limit_of(*quota, *period);
      }
    } else if (has_option(controllers, "cpu")) {
      // Version 1: the hierarchy that carries the cpu controller.
      for (const Mount& m : mounts) {
        // Version 1 mounts share one file system type, so the options have to show which of them
        // carries the cpu controller.
        if (m.fstype != "cgroup" || !has_option(m.super_options, "cpu")) continue;
        const auto dir = cgroup_dir(root, m, path);
        const auto quota_text = read_text(dir / "cpu.cfs_quota_us");
        const auto period_text = read_text(dir / "cpu.cfs_period_us");
        if (!quota_text || !period_text) return std::nullopt;
        const auto quota = parse_int(*quota_text);
        const auto period = parse_int(*period_text);
        if (!quota || !period) return std::nullopt;
        return limit_of(*quota, *period);
      }
    }
  }
  return std::nullopt;
}

// An affinity of 8 with a limit of 2 gives 2, and without a limit 8. The lower bound of 1 keeps
// the result usable as a thread count.
std::uint64_t cpus_within(std::uint64_t affinity, std::optional<std::uint64_t> limit) noexcept {
  const std::uint64_t cpus = limit ? std::min(affinity, *limit) : affinity;
  return std::max<std::uint64_t>(1, cpus);
}

std::uint64_t available_cpus() {
  // Read once, on the first call, and kept for the life of the process: a quota changed later is
  // not noticed, whereas the affinity is asked for again on each call.
  static const std::optional<std::uint64_t> limit = cgroup_cpu_limit("/");
  return cpus_within(affinity_cpus(), limit);
}

}  // namespace dunvo::config::cpu_count
