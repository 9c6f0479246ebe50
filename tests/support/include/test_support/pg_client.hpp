#pragma once
// Clients of the end-to-end tests: a libpq connection that answers one value
// at a time, and a Python program (psycopg2) run to its end. Header-only.
#include <libpq-fe.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support/shell.hpp"

namespace test_support {

using ConnParams = std::vector<std::pair<std::string, std::string>>;

// PQconnectdbParams with `params` in their order.
inline PGconn* connect_params(const ConnParams& params) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectdbParams(keys.data(), values.data(), 0);
}

// A libpq connection, finished with the object (also when it failed).
struct Conn {
  PGconn* c;
  explicit Conn(PGconn* conn) : c(conn) {}
  explicit Conn(const std::string& conninfo) : c(PQconnectdb(conninfo.c_str())) {}
  explicit Conn(const ConnParams& params) : c(connect_params(params)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { PQfinish(c); }

  bool ok() const { return PQstatus(c) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(c); }
  // The value of the ParameterStatus `name` the client was told.
  std::string told(const char* name) const {
    const char* v = PQparameterStatus(c, name);
    return v ? v : "(not told)";
  }
  // The first value of `sql`'s first row, or "!SQLSTATE" (the result status
  // when there is none) followed by the error.
  std::string ask(const std::string& sql) const {
    PGresult* r = PQexec(c, sql.c_str());
    std::string out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
      out = PQgetvalue(r, 0, 0);
    } else {
      const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      out = std::string("!") + (state ? state : PQresStatus(PQresultStatus(r))) + " " + error();
    }
    PQclear(r);
    return out;
  }
};

// Whether a libpq client of `where` (a conninfo text or ConnParams) gets
// the answer to "select 1": empty when it does, its error otherwise.
template <typename Where>
std::string libpq_fails(const Where& where) {
  Conn c(where);
  return c.ok() && c.ask("select 1") == "1" ? std::string() : "libpq: " + c.error();
}

// Runs `program` with /usr/bin/python3 and `args` (each quoted), stopped
// after `limit_seconds`; its exit status and output.
inline std::pair<int, std::string> run_python(const std::string& program, const std::vector<std::string>& args,
                                              int limit_seconds = 120) {
  namespace fs = std::filesystem;
  const fs::path file = fs::temp_directory_path() / ("dunvo-test-" + std::to_string(::getpid()) + ".py");
  std::ofstream(file, std::ios::trunc) << program;
  std::string command = "timeout " + std::to_string(limit_seconds) + " /usr/bin/python3 " + file.string();
  for (const auto& a : args) command += " '" + a + "'";
  auto result = run_shell(command);
  fs::remove(file);
  return result;
}

}  // namespace test_support
