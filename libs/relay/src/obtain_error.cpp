/*
 * Builds the error of a failed backend take and renders it three ways: a fixed label, a debug
 * text, and the FATAL that the relay writes to the waiting client. The three functions at the end
 * pair each kind with the field its debug text reads, the duration or the source, so an error made
 * through them is complete.
 */
#include <fmt/format.h>

#include "base/duration.hpp"
#include "c_strings/c_str.hpp"
#include "relay/obtain.hpp"

namespace relay::obtain {

namespace pse = postgre_sql_errors;

std::string_view ObtainError::description() const noexcept {
  switch (kind) {
    case ObtainErrorKind::ObtainTimeout:
      return "ObtainError :: ObtainTimeout";
    case ObtainErrorKind::NoSuchBackend:
      return "ObtainError :: NoSuchBackend";
    case ObtainErrorKind::Unavailable:
      return "ObtainError :: Unavailable";
  }
  return "ObtainError";
}

std::string ObtainError::debug() const {
  switch (kind) {
    case ObtainErrorKind::ObtainTimeout:
      return fmt::format("ObtainTimeout {{ source: Elapsed(()), duration: {} }}", base::duration::debug_form(duration));
    case ObtainErrorKind::NoSuchBackend:
      // Without a source the text after the colon is empty; the check keeps an absent one from
      // being dereferenced.
      return fmt::format("NoSuchBackend {{ source: {} }}", no_backend ? no_backend->debug() : std::string());
    case ObtainErrorKind::Unavailable:
      return "Unavailable";
  }
  return "ObtainError";
}

// The result borrows its texts, and all of them are literals, so it outlives this error. The
// client is told neither the duration nor the source's own text.
pse::PostgreErrorBorrowed ObtainError::to_postgre_error() const {
  c_strings::CStr detail;
  switch (kind) {
    case ObtainErrorKind::ObtainTimeout:
      detail = c_strings::CStr::literal("Timeout expired while trying to obtain a backend");
      break;
    case ObtainErrorKind::NoSuchBackend:
      detail = c_strings::CStr::literal("No backend available with requested user name and database");
      break;
    case ObtainErrorKind::Unavailable:
      detail = c_strings::CStr::literal("No available backends");
      break;
  }
  pse::PostgreErrorBorrowed e{pse::ErrorSeverity::FATAL,
                              postgre_sql_errors_generated::SystemError::SystemError,
                              c_strings::CStr::literal("Unable to obtain a backend"),
                              {}};
  e.other_fields.reserve(1);
  e.add_field(pse::field::FieldBorrowed<pse::ErrorSeverity>::text_field(pse::field::FieldKind::Detail, detail));
  return e;
}

ObtainError obtain_timeout(std::chrono::nanoseconds duration) {
  ObtainError e(ObtainErrorKind::ObtainTimeout, fmt::format("Timeout {} expired", base::duration::debug_form(duration)),
                base::make_source("deadline has elapsed"));
  e.duration = duration;
  return e;
}

ObtainError no_such_backend(servers_pool::pool::NoBackendForUserDb source) {
  ObtainError e(ObtainErrorKind::NoSuchBackend, "No backend for requested user and database", source.as_source());
  // Moved only now: the constructor call above still had to read it through as_source().
  e.no_backend = std::move(source);
  return e;
}

ObtainError unavailable() { return ObtainError(ObtainErrorKind::Unavailable, "No backend is available"); }

}  // namespace relay::obtain
