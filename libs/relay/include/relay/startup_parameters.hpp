#pragma once
// The run-time parameters a client sent in its StartupMessage, and how a
// Session-mode relay puts them in force on the backend it keeps: the
// settings PostgreSQL would take from them at login (`options` split into
// its "-c name=value" and "--name=value" switches, then the other pairs in
// the order sent), applied through `set_config` with the names and values as
// bound parameters of the extended protocol, so that nothing a client sends
// is ever read as SQL.
//
// At login PostgreSQL takes the start-up bytes as they are: it converts
// them from no client_encoding and checks them against no encoding, and it
// makes every byte of application_name outside printable ASCII '?'. A bound
// text parameter, by contrast, is converted from the session's
// client_encoding and refused when it is not valid there (22021). So the
// names and values travel as bytea and become text on the server in the
// database's own encoding, which checks them and changes no byte, whatever
// client_encoding the session or the client's own settings have; the
// cleaning of application_name and the one thing no statement can do (give
// a UTF-8 database bytes that are not UTF-8) are done here.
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

// What the server is given for `setting` so that it stores what PostgreSQL
// stores at login, on a server whose database encoding is `server_encoding`
// (as the server reports it; empty when none was reported, which counts as
// UTF8, the encoding the pooler itself speaks):
//  - the value of application_name (the name in any case, as PostgreSQL
//    finds a parameter) with every byte outside printable ASCII as '?';
//  - in a UTF8 database, every ill-formed UTF-8 sequence of a name or value
//    (each maximal subpart) as U+FFFD: PostgreSQL would keep those bytes as
//    they are, but no statement can give them to such a database, and
//    refusing the client would refuse a login PostgreSQL accepts;
//  - every other byte as it is. A database in a single-byte encoding or
//    SQL_ASCII takes any byte; one in another multi-byte encoding (EUC_JP
//    and the like) checks the bytes itself and refuses what is not valid.
Setting as_bound(const Setting& setting, std::string_view server_encoding);

// What the backend reported at its login (empty: not reported).
struct BackendEncodings {
  std::string_view server_encoding;
  // In force on the backend when the batch begins: a Session's backend
  // comes reset to its login values.
  std::string_view client_encoding;
};

// The extended-protocol batch that applies `settings` on `backend`: Parse of
// the unnamed statement "SELECT FROM pg_catalog.set_config(
// pg_catalog.convert_from($1, pg_catalog.getdatabaseencoding()),
// pg_catalog.convert_from($2, pg_catalog.getdatabaseencoding()), false)"
// with both parameters of type bytea, a Bind (both parameters in binary
// form: the `as_bound` name and value) and an Execute per setting, Close of
// the statement and Sync. Appended to `out`. The statement returns no
// column, so that no value is converted to a client_encoding on the way.
//
// PostgreSQL checks a client_encoding at its place among the settings but
// puts it in force only once the login is done: the refusal of a later
// setting is written in the server's encoding, never refused itself for
// not fitting the client's. So, when the backend's own client_encoding is
// known, each client_encoding setting is followed by the backend's value,
// and the last one asked for comes again after every other setting.
void apply_batch(std::span<const Setting> settings, const BackendEncodings& backend,
                 std::vector<std::uint8_t>& out);

}  // namespace relay::startup_parameters
