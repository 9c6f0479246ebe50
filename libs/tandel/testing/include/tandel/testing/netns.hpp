#pragma once
// Multicast tests run in a private network namespace that the test binary
// makes for itself, never in the host's: `netns_main` re-executes the binary
// under `unshare -rn` (a user namespace mapping the caller to root, and a
// fresh network namespace), checks that the namespace changed, and brings up
// loopback for multicast. Without user namespaces every test is skipped,
// saying why. Each test run by ctest gets its own namespace.
//
//   int main(int argc, char** argv) { return tandel::testing::netns_main(argc, argv); }
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tandel::testing {

inline std::string& netns_skip_reason() {
  static std::string reason;
  return reason;
}

inline std::string own_netns() {
  char buf[128] = {};
  const ssize_t n = ::readlink("/proc/self/ns/net", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Runs a shell command inside the namespace; true on exit status 0.
inline bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

class NetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!netns_skip_reason().empty()) GTEST_SKIP() << netns_skip_reason();
  }
};

inline int netns_main(int argc, char** argv) {
  constexpr const char* kParent = "TANDEL_NETNS_PARENT";
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  const char* parent = std::getenv(kParent);
  if (parent == nullptr && !listing) {
    if (!sh("unshare -rn true >/dev/null 2>&1")) {
      netns_skip_reason() = "no private network namespace: `unshare -rn` failed (user namespaces not permitted here)";
    } else {
      const std::string here = own_netns();
      ::setenv(kParent, here.c_str(), 1);
      // This binary's path, read here: under unshare /proc/self/exe is unshare.
      char self[4096] = {};
      const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
      if (n <= 0) self[0] = '\0';
      std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-rn"), self};
      for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
      args.push_back(nullptr);
      ::execvp("unshare", args.data());
      netns_skip_reason() = std::string("cannot run unshare: ") + std::strerror(errno);
    }
  } else if (parent != nullptr && !listing) {
    if (own_netns() == parent || own_netns().empty()) {
      netns_skip_reason() = "the network namespace did not change under unshare; refusing to touch the host's";
    } else if (!sh("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo")) {
      netns_skip_reason() = "cannot set up loopback for multicast in the private namespace (ip failed)";
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new NetnsEnvironment);
  return RUN_ALL_TESTS();
}

}  // namespace tandel::testing
