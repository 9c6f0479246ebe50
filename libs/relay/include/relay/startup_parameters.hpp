#pragma once
// The run-time parameters a client sent in its StartupMessage, and how a
// Session-mode relay puts them in force on the backend it keeps: the
// settings PostgreSQL would take from them at login (`options` split into
// its "-c name=value" and "--name=value" switches, then the other pairs in
// the order sent), applied through `set_config` with the names and values as
// bound parameters of the extended protocol, so that nothing a client sends
// is ever read as SQL.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "c_strings/c_str.hpp"

namespace relay::startup_parameters {

// One pair of the StartupMessage other than user, database, replication
// and the protocol options ("_pq_." names), as the client sent it.
struct Sent {
  c_strings::CString name;
  c_strings::CString value;
};

// What PostgreSQL would set at login, in its order.
struct Setting {
  std::string name;
  std::string value;
};

// A start-up PostgreSQL refuses, as it answers at login: SQLSTATE and text.
struct Refusal {
  std::string_view sqlstate;
  std::string message;
};

// The settings `sent` asks for, or the refusal of a malformed `options`.
// `options` is split at white space, a backslash taking the next byte as it
// is; of its switches, "-c name=value" (also "-cname=value") and
// "--name=value" are understood, with '-' in a name read as '_'.
std::expected<std::vector<Setting>, Refusal> settings_of(std::span<const Sent> sent);

// The extended-protocol batch that applies `settings`: Parse of the unnamed
// statement "SELECT pg_catalog.set_config($1, $2, false)", a Bind and an
// Execute per setting, Close of the statement and Sync. Appended to `out`.
void apply_batch(std::span<const Setting> settings, std::vector<std::uint8_t>& out);

}  // namespace relay::startup_parameters
