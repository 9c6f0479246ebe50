#pragma once
// How many worker threads the machine gives this process when
// `worker_threads` is not set: the CPUs in the process's affinity mask,
// capped by the CPU quota of its cgroup (version 1 or 2), rounded up.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace dunvo::config::cpu_count {

// The CPUs of the affinity mask (the first 1,024 examined); the online
// CPUs when the mask cannot be read; at least 1.
std::uint64_t affinity_cpus();

// quota / period rounded up, for the cgroup of this process as described by
// `root`/proc/self/cgroup and `root`/proc/self/mountinfo, the cgroup files
// read under `root` too. None for no quota: unlimited, zero, a zero period,
// or files that are missing or unreadable.
std::optional<std::uint64_t> cgroup_cpu_limit(const std::filesystem::path& root);

// `affinity` capped by `limit`, at least 1.
std::uint64_t cpus_within(std::uint64_t affinity, std::optional<std::uint64_t> limit) noexcept;

// The smaller of the two; the cgroup part is worked out once per process.
std::uint64_t available_cpus();

}  // namespace dunvo::config::cpu_count
