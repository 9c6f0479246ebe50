#pragma once
// A libpq result owned for the length of a check.
#include <string>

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

}  // namespace relay::test
