/*
 * Ties a PostgreSQL cluster to the googletest run: SetUp starts it and publishes it through
 * file-level pointers, cluster() hands it out, and TearDown withdraws it before destroying it.
 */
#include "test_support/pg_environment.hpp"

#include <utility>

namespace test_support {
namespace {
PgEnvironment* g_active = nullptr;
PgCluster* g_cluster = nullptr;
}  // namespace

PgEnvironment::PgEnvironment(PgCluster::Options options) : options_(std::move(options)) {}

PgEnvironment* PgEnvironment::install(PgCluster::Options options) {
  auto* env = new PgEnvironment(std::move(options));
  ::testing::AddGlobalTestEnvironment(env);
  return env;
}

PgCluster& PgEnvironment::cluster() {
  if (g_cluster == nullptr)
    throw FixtureError("no PostgreSQL cluster: install test_support::PgEnvironment");
  return *g_cluster;
}

void PgEnvironment::SetUp() {
  try {
    cluster_ = PgCluster::start(options_);
  } catch (const std::exception& e) {
    // GTEST_FAIL returns from SetUp, so the pointers below are not set to a cluster that failed to
    // start.
    GTEST_FAIL() << "cannot start the test PostgreSQL cluster: " << e.what();
  }
  g_active = this;
  g_cluster = cluster_.get();
}

void PgEnvironment::TearDown() {
  if (g_active == this) {
    g_active = nullptr;
    g_cluster = nullptr;
  }
  cluster_.reset();
}

}  // namespace test_support
