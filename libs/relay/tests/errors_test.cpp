// The relay's errors as they read in log lines and on the wire, and the
// client's display form.
#include <gtest/gtest.h>

#include <vector>

#include "base/io_error.hpp"
#include "relay/error.hpp"
#include "relay/obtain.hpp"

namespace relay {
namespace {

using namespace std::chrono_literals;

// Builds relay errors through their factory functions and compares each rendering with its exact
// text. The first test takes the two obtain errors from their own message to the PostgreSQL error
// made by to_postgre_error and on to its encoding. The second nests errors and checks the message,
// description, debug form and chain of causes.
TEST(Errors, ObtainErrorsBecomeFatalSystemErrorsWithADetail) {
  struct Case {
    obtain::ObtainError error;
    const char* text;
    const char* description;
    const char* detail;
  };
  const Case cases[] = {
      {obtain::obtain_timeout(300s), "Timeout 300s expired", "ObtainError :: ObtainTimeout",
       "Timeout expired while trying to obtain a backend"},
      {obtain::unavailable(), "No backend is available", "ObtainError :: Unavailable", "No available backends"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message, c.text);
    EXPECT_EQ(c.error.description(), c.description);
    const auto pg = c.error.to_postgre_error();
    EXPECT_EQ(pg.sqlstate_code.code(), "58000");
    // ASSERT rather than EXPECT, because the next line dereferences the optional; the size check
    // below guards the index 0 in the same way.
    ASSERT_TRUE(pg.message);
    EXPECT_EQ(pg.message->view(), "Unable to obtain a backend");
    ASSERT_EQ(pg.other_fields.size(), 1u);
    EXPECT_EQ(pg.other_fields[0].text().view(), c.detail);
    std::vector<std::uint8_t> buf(256);
    EXPECT_TRUE(pg.write_to(buf));
  }
  // 1500ms reads as 1.5s, while 300s above has no fraction. The chain also shows a cause that
  // message alone leaves out.
  EXPECT_EQ(base::chain_form(obtain::obtain_timeout(1500ms)), "Timeout 1.5s expired\nCaused by:\n  -> deadline has elapsed");
}

TEST(Errors, RelayErrorsCarryTheirCauses) {
  // Nested from the inside out: early_eof, reading with length 5, header_error, then get_header
  // and prepare_client_message. chain_form prints them in the opposite order, outermost first.
  const auto eof = msg_relay::header_error(msg_relay::inner::reading(5, base::early_eof()));
  const auto client_gone = error::prepare_client_message(transfer::get_header(eof));
  EXPECT_EQ(base::chain_form(client_gone),
            "Unable to prepare a client message to transfer\nCaused by:\n  -> Unable to fetch a message header\n"
            "  -> Error while processing header\n  -> Reading error (length = 5)\n  -> early eof");
  EXPECT_EQ(client_gone.description(), "Error :: PrepareClientMessage");
  EXPECT_EQ(error::unknown_ready_for_query('X').message,
            "Received a ready-for-query message with unknown status: X");
  EXPECT_EQ(error::prepare_server_message(transfer::invalid_length(3)).debug(),
            "PrepareServerMessage { source: InvalidLength { length: 3 } }");
  EXPECT_EQ(error::cancel_while_obtain().message, "Received a cancel request while looking for a backend");
  EXPECT_EQ(base::chain_form(transfer::invalid_packet({'Z'})),
            "Invalid packet kind\nCaused by:\n  -> Unknown packet kind 'Z' (#0x5a)");
}

}  // namespace
}  // namespace relay
