#pragma once
// A libpq result owned for the length of a check, and the one-value query
// the relay tests check answers with.
#include <string>

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace relay::test {

struct Result {
  PGresult* r;
  explicit Result(PGresult* result) : r(result) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { PQclear(r); }
  ExecStatusType status() const { return PQresultStatus(r); }
  std::string value(int row = 0, int col = 0) const { return PQgetvalue(r, row, col); }
  std::string sqlstate() const {
    const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    return s ? s : "";
  }
};

// The first value of a query's answer; a test failure and "" when it failed.
inline std::string one_value(PGconn* conn, const std::string& sql) {
  Result r(PQexec(conn, sql.c_str()));
  EXPECT_EQ(r.status(), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  return r.status() == PGRES_TUPLES_OK ? r.value() : "";
}

}  // namespace relay::test
