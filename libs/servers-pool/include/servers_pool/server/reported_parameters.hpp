#pragma once
// The run-time parameters a server reports at login that clients of the pool
// are told in their own start-up as well: clients decide by them how to
// escape strings (standard_conforming_strings), read dates (DateStyle,
// IntervalStyle, TimeZone) and decode text (client_encoding), and send a SET
// of their own on every connection when one is missing.
//
// Only names whose value is the same for every client of a server are kept:
// is_superuser and session_authorization belong to the user (the handshake
// reports the client's own name as session_authorization), server_version
// travels on its own.
#include <memory>
#include <string_view>
#include <vector>

#include "c_strings/c_str.hpp"

namespace servers_pool::server::reported_parameters {

inline constexpr std::string_view kNames[] = {
    "application_name",  "client_encoding", "DateStyle",       "default_transaction_read_only", "in_hot_standby",
    "integer_datetimes", "IntervalStyle",   "server_encoding", "standard_conforming_strings",   "TimeZone",
};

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

  // Keeps `value` for `name` when the name is one of `kNames`; a later
  // report of a name replaces the earlier one.
  void keep(c_strings::CStr name, c_strings::CStr value) {
    bool known = false;
    for (const auto n : kNames) known = known || n == name.view();
    if (!known) return;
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
