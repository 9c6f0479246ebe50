#pragma once
// The run-time parameters a server reports at login that clients of the pool
// are told in their own start-up as well: clients decide by them how to
// escape strings (standard_conforming_strings), read dates (DateStyle,
// IntervalStyle, TimeZone) and decode text (client_encoding), and send a SET
// of their own on every connection when one is missing.
//
// Only names whose value is the same for every client of a user/database
// pair are kept: is_superuser and session_authorization belong to the user
// (the handshake reports the client's own name as session_authorization),
// server_version travels on its own. The values themselves differ between
// pairs (a database's encoding, ALTER DATABASE/ROLE ... SET): they are kept
// per pair.
//
// A server reports a later change of such a value (a configuration reload, a
// promotion's in_hot_standby) in a ParameterStatus ahead of the ReadyForQuery
// of the next statement a backend reads. The pool takes the value from the
// exchanges of its own on a backend (the heart-beat, a reset that discards
// the session), never from a client's answers alone: there a ParameterStatus
// mostly reports the client's own SET, which is not what other clients are
// told. One seen there has the backend's settings restored (RESET ALL)
// before it serves again; what holds after that is a fresh session's.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "c_strings/c_str.hpp"

namespace servers_pool::server::reported_parameters {

inline constexpr std::string_view kNames[] = {
    "application_name",  "client_encoding", "DateStyle",       "default_transaction_read_only", "in_hot_standby",
    "integer_datetimes", "IntervalStyle",   "server_encoding", "standard_conforming_strings",   "TimeZone",
};

// A set of names of `kNames`, bit i for kNames[i].
using NameSet = std::uint16_t;
static_assert(std::size(kNames) <= 16, "one bit per kept name");

// The place of `name` in `kNames`; none for a name not kept.
constexpr std::optional<std::size_t> index_of(std::string_view name) noexcept {
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return i;
  }
  return std::nullopt;
}
constexpr NameSet name_bit(std::size_t index) noexcept { return static_cast<NameSet>(1u << index); }

struct Parameter {
  c_strings::CString name;
  c_strings::CString value;
};

struct ReportedParameters {
  // In the order the server reported them; each name once.
  std::vector<Parameter> parameters;

  // The value reported for `name`, null when none was.
  const c_strings::CString* find(std::string_view name) const noexcept {
    for (const auto& p : parameters) {
      if (p.name.view() == name) return &p.value;
    }
    return nullptr;
  }
  // Reported by a hot standby: its values (in_hot_standby above all, and
  // default_transaction_read_only) are not the primary's.
  bool hot_standby() const noexcept {
    const auto* v = find("in_hot_standby");
    return v != nullptr && v->view() == "on";
  }

  // The names it holds.
  NameSet names() const noexcept {
    NameSet out = 0;
    for (const auto& p : parameters) {
      if (const auto i = index_of(p.name.view())) out |= name_bit(*i);
    }
    return out;
  }

  // Keeps `value` for `name` when the name is one of `kNames`; a later
  // report of a name replaces the earlier one.
  void keep(c_strings::CStr name, c_strings::CStr value) {
    if (!index_of(name.view())) return;
    for (auto& p : parameters) {
      if (p.name.view() == name.view()) {
        p.value = c_strings::CString(value);
        return;
      }
    }
    parameters.push_back(Parameter{c_strings::CString(name), c_strings::CString(value)});
  }
};

// Shared by a backend and, once the pool manager published it, by every
// client's handshake; never changed once made.
using SharedReportedParameters = std::shared_ptr<const ReportedParameters>;

}  // namespace servers_pool::server::reported_parameters
