// The values a client was told are the values its statements run under.
//
// A client decides by what it was told (at login, then by every
// ParameterStatus it received) how its statements are read: psycopg2 and
// libpq escape a string by standard_conforming_strings, encode text by
// client_encoding, read dates by DateStyle. Outside Session mode a
// backend serves one client after another, and a session-level SET of one
// stays on it for the next. So each backend keeps what it has in force
// (`Backend::reported`, from its login and every ParameterStatus it sent
// since) and each session what its client was told (`Relay::told_`); a
// backend taken for a client is compared with it before the client's first
// message goes out and, where a value a session can SET differs, brought to
// the client's value with one batch of set_config, names and values bound.
//
// The compare costs nothing in the common case: a client is told the pair's
// published values, which is the object a backend's login made, and a
// backend found equal by content shares the client's object from then on.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/cursor.hpp"
#include "base/duration.hpp"
#include "base/log.hpp"
#include "internal.hpp"
#include "protocol/parameter_status.hpp"
#include "relay/relay.hpp"
#include "rt/time.hpp"

namespace relay {

namespace {

namespace rp = servers_pool::server::reported_parameters;

// The names a session can SET among those clients are told. Not the
// server's own (server_encoding, integer_datetimes) nor in_hot_standby,
// which say what the server is, not how the session reads.
constexpr rp::NameSet settable_names() {
  rp::NameSet out = 0;
  for (const std::string_view name : {"application_name", "client_encoding", "DateStyle",
                                      "default_transaction_read_only", "IntervalStyle",
                                      "standard_conforming_strings", "TimeZone"}) {
    out |= rp::name_bit(*rp::index_of(name));
  }
  return out;
}
constexpr rp::NameSet kSettable = settable_names();

// The longest the backend may take to put the values in force: a
// set_config answers at once, so a backend slower than this is stuck, and
// the client's batch is better served by another.
constexpr auto kSyncLimit = std::chrono::seconds(10);

// The same names with the same values, in any order.
bool same_values(const rp::ReportedParameters& a, const rp::ReportedParameters& b) noexcept {
  if (a.parameters.size() != b.parameters.size()) return false;
  for (const auto& p : a.parameters) {
    const c_strings::CString* value = b.find(p.name.view());
    if (value == nullptr || value->view() != p.value.view()) return false;
  }
  return true;
}

bool in_set(rp::NameSet names, std::string_view name) noexcept {
  const auto index = rp::index_of(name);
  return index && (names & rp::name_bit(*index)) != 0;
}

}  // namespace

rp::NameSet Relay::values_to_sync() noexcept {
  if (!told_ || mode_ == RelayMode::Session) return 0;
  rp::SharedReportedParameters& in_force = backend_->backend().reported;
  if (in_force == told_) return 0;
  rp::NameSet differ = 0;
  for (const auto& p : told_->parameters) {
    const auto index = rp::index_of(p.name.view());
    if (!index || (rp::name_bit(*index) & kSettable) == 0) continue;
    // A value the backend never reported is not known to be the client's.
    const c_strings::CString* value = in_force ? in_force->find(p.name.view()) : nullptr;
    if (value == nullptr || value->view() != p.value.view()) differ |= rp::name_bit(*index);
  }
  if (differ == 0 && in_force && same_values(*in_force, *told_)) in_force = told_;
  return differ;
}

void Relay::tell(c_strings::CStr name, c_strings::CStr value) {
  if (!rp::index_of(name.view())) return;
  const c_strings::CString* known = told_ ? told_->find(name.view()) : nullptr;
  if (known != nullptr && known->view() == value.view()) return;
  auto next = told_ ? std::make_shared<rp::ReportedParameters>(*told_) : std::make_shared<rp::ReportedParameters>();
  next->keep(name, value);
  told_ = std::move(next);
}

rt::Task<std::unique_ptr<error::Error>> Relay::sync_values(rp::NameSet names) {
  auto& backend = backend_->backend();
  std::vector<startup_parameters::Setting> settings;
  for (const auto& p : told_->parameters) {
    if (in_set(names, p.name.view())) settings.push_back({std::string(p.name.view()), std::string(p.value.view())});
  }
  // The values go in force at once, as a SET's do: no client_encoding of
  // the backend's own is put back behind the client's (a login's rule).
  startup_parameters::BackendEncodings encodings;
  if (const auto* values = backend.reported.get(); values != nullptr) {
    if (const auto* v = values->find("server_encoding")) encodings.server_encoding = v->view();
  }
  if (base::log::enabled(base::log::Level::Debug, detail::kTarget)) {
    LOG_DEBUG(detail::kTarget, "Putting {} values of {} in force on {}", settings.size(), client_,
              backend_->display());
  }
  std::vector<ReportedValue> reported;
  std::optional<SettingsRefusal> refused;
  auto ran = co_await rt::timeout(kSyncLimit, run_settings(settings, encodings, reported, refused));
  if (!ran || !*ran) {
    // Cut off or failed half-way: the backend may hold anything; it is
    // closed as it goes back.
    backend_->retire = true;
    base::Source cause = ran ? ran->error().as_source()
                             : base::make_source(fmt::format("No answer within {}", base::duration::format(kSyncLimit)));
    co_return std::make_unique<error::Error>(
        error::values_not_in_force(fmt::format("{}", backend_->display()), std::move(cause)));
  }
  if (refused) {
    // Not one statement of the client's runs under other values than it
    // was told: it gets the server's refusal as the end of its session.
    backend_->retire = true;
    co_await send_refusal(refused->fatal);
    co_return std::make_unique<error::Error>(error::values_refused(refused->message));
  }

  // What the backend has in force now. A value set here is the client's
  // own, no news of its pair's; any other the server reported (a reload it
  // took in meanwhile) is heard as in a client's answer.
  std::vector<std::uint8_t> to_client;
  backend.carries_client_values = true;
  for (const auto& r : reported) {
    if (in_set(names, r.name.view())) {
      backend.keep_reported(r.name.as_c_str(), r.value.as_c_str());
    } else {
      backend.heard_in_answer(r.name.as_c_str(), r.value.as_c_str());
    }
    const c_strings::CString* told = told_->find(r.name.view());
    if (told != nullptr && told->view() == r.value.view()) continue;
    // Told otherwise: the client learns what its statements run under, as
    // its own session would tell it.
    std::vector<std::uint8_t> message(detail::kHeaderLen + r.name.size_with_nul() + r.value.size_with_nul());
    base::Cursor out(message);
    if (protocol::parameter_status::ParameterStatus::write_to(r.name, r.value, out)) {
      to_client.insert(to_client.end(), message.begin(), message.end());
    }
    tell(r.name.as_c_str(), r.value.as_c_str());
  }
  // A value set without a report was in force already as the server last
  // reported it to someone else's session: the record missed it.
  for (const auto& p : told_->parameters) {
    if (!in_set(names, p.name.view())) continue;
    bool heard = false;
    for (const auto& r : reported) heard = heard || r.name.view() == p.name.view();
    if (!heard) backend.keep_reported(p.name.as_c_str(), p.value.as_c_str());
  }
  if (backend.reported && same_values(*backend.reported, *told_)) backend.reported = told_;
  if (!to_client.empty() && !client_.stream().write_now(to_client)) {
    if (auto written = co_await client_.stream().write_all(to_client); !written) {
      co_return std::make_unique<error::Error>(error::relay(msg_relay::unexpected_io(written.error())));
    }
  }
  co_return nullptr;
}

}  // namespace relay
