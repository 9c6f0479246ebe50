/*
 * Passes the arguments to `netns_main` and exits with its result.
 */
#include "tandel/testing/netns.hpp"

int main(int argc, char** argv) { return tandel::testing::netns_main(argc, argv); }
