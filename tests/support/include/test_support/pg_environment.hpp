#pragma once

// One throw-away PostgreSQL cluster for a whole GoogleTest binary.
//
// Install it at namespace scope in one source file of the test binary:
//
//   const auto* const pg_env = test_support::PgEnvironment::install();
//
// and reach the cluster from any test with `PgEnvironment::cluster()`. The
// cluster starts before the first test and is stopped and removed after the
// last; if it cannot start, every test of the binary is skipped with the
// cause reported as a failure.

#include <gtest/gtest.h>

#include <memory>

#include "test_support/pg_cluster.hpp"

namespace test_support {

class PgEnvironment : public ::testing::Environment {
 public:
  explicit PgEnvironment(PgCluster::Options options = {});

  // Registers a new environment with GoogleTest, which owns it.
  static PgEnvironment* install(PgCluster::Options options = {});

  // The running cluster; throws FixtureError outside SetUp..TearDown.
  static PgCluster& cluster();

  void SetUp() override;
  void TearDown() override;

 private:
  PgCluster::Options options_;
  std::unique_ptr<PgCluster> cluster_;
};

}  // namespace test_support
