/*
 * Checks the generated SQLSTATE table from three sides: its size and some fixed positions, a
 * sample of codes with their names, and a walk over every entry that turns each code into bytes
 * and back. Lookups take six bytes, the five characters of the code and a closing zero, so the
 * tests build their strings with that zero inside the length.
 */
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "postgre_sql_errors_generated/error_code.hpp"

namespace {
using namespace postgre_sql_errors_generated;
using namespace std::string_literals;

std::optional<ErrorCode> lookup(const std::string& code_with_nul) { return ErrorCode::from_bytes(code_with_nul); }

TEST(ErrorCode, TableShape) {
  // With 43 classes numbered from 0, the last one, InternalError, has to be 42.
  EXPECT_EQ(kClassCount, 43u);
  EXPECT_EQ(kCodeCount, 241u);
  EXPECT_EQ(static_cast<int>(ErrorClass::InternalError), 42);
  EXPECT_EQ(static_cast<int>(ErrorClass::DataException), 14);
  EXPECT_EQ(static_cast<int>(DataException::InvalidXmlProcessingInstruction), 50);
}

TEST(ErrorCode, KnownCodes) {
  struct Case {
    std::string code;
    ErrorCode expected;
    std::string debug;
  };
  const Case cases[] = {
      {"22012", DataException::DivisionByZero, "DataException(DivisionByZero)"},
      {"2202E", DataException::ArraySubscriptError, "DataException(ArraySubscriptError)"},
      {"00000", SuccessfulCompletion::SuccessfulCompletion, "SuccessfulCompletion(SuccessfulCompletion)"},
      {"28P01", InvalidAuthorizationSpecification::InvalidPassword, "InvalidAuthorizationSpecification(InvalidPassword)"},
      {"25006", InvalidTransactionState::ReadOnlySqlTransaction, "InvalidTransactionState(ReadOnlySqlTransaction)"},
      {"57014", OperatorIntervention::QueryCanceled, "OperatorIntervention(QueryCanceled)"},
      {"72000", SnapshotFailure::SnapshotTooOld, "SnapshotFailure(SnapshotTooOld)"},
      {"XX002", InternalError::IndexCorrupted, "InternalError(IndexCorrupted)"},
      {"HV00N", ForeignDataWrapperError::FdwUnableToEstablishConnection,
       "ForeignDataWrapperError(FdwUnableToEstablishConnection)"},
  };
  for (const auto& c : cases) {
    // The added character counts towards the string's size, which a C string's own terminator
    // would not.
    auto got = lookup(c.code + '\0');
    ASSERT_TRUE(got) << c.code;
    EXPECT_EQ(*got, c.expected) << c.code;
    EXPECT_EQ(got->code(), c.code);
    EXPECT_EQ(got->code_cstr().size_with_nul(), 6u);
    EXPECT_EQ(got->code_cstr().view(), c.code);
    EXPECT_EQ(got->debug(), c.debug);
  }
  // The condition is the position within its class, not within the whole table.
  EXPECT_EQ(ErrorCode(DataException::DivisionByZero).condition(), 4);
  EXPECT_EQ(code(DataException::DivisionByZero), "22012");
  EXPECT_EQ(code_cstr(DataException::DivisionByZero).to_bytes_with_nul().size(), 6u);
  EXPECT_EQ(name(DataException::DivisionByZero), "DivisionByZero");
  EXPECT_EQ(ErrorCode(DataException::DivisionByZero).condition_as<DataException>(), DataException::DivisionByZero);
  // Asking for the enum of another class gives an empty result rather than a converted number.
  EXPECT_FALSE(ErrorCode(DataException::DivisionByZero).condition_as<Warning>());
}

TEST(ErrorCode, RefusesAnythingButAKnownCodeWithItsZero) {
  // The s suffix keeps the embedded zeros in the length. The inputs cover a missing zero, one zero
  // too many, an unknown code, a lower-case letter, a zero inside the five characters, and a last
  // byte that is not zero.
  for (const std::string& bad : {"22012"s, "22012\0\0"s, "22033\0"s, "28p01\0"s, "2201\0\0"s, "22012x"s, ""s,
                                "\0\0\0\0\0\0"s, "ZZZZZ\0"s, "00000\x01"s}) {
    EXPECT_FALSE(ErrorCode::from_bytes(bad)) << testing::PrintToString(bad);
  }
}

// Every code maps back to the pair it came from; general codes are
// condition 0 of their class and every class's prefix is shared.
TEST(ErrorCode, EveryCodeRoundTrips) {
  std::set<std::string> seen;
  for (std::size_t cls = 0; cls < kClassCount; ++cls) {
    for (std::uint8_t cond = 0;; ++cond) {
      // Walk conditions until the next one no longer reads back as this class.
      const std::size_t entry = detail::entry_index(static_cast<ErrorClass>(cls), cond);
      // The last class has no class after it to run into, so the end of the table stops its walk.
      if (entry >= kCodeCount) break;
      const std::string text(detail::entry_code(entry));
      auto back = ErrorCode::from_bytes(text + '\0');
      ASSERT_TRUE(back) << text;
      // This entry belongs to the next class; leaving before the insert below keeps it from being
      // counted twice.
      if (static_cast<std::size_t>(back->error_class()) != cls) break;
      EXPECT_EQ(back->condition(), cond) << text;
      if (cond == 0) {
        EXPECT_EQ(text.substr(2), "000") << text;
      }
      EXPECT_TRUE(seen.insert(text).second) << text;
    }
  }
  // Duplicates were refused above, so an equal count means that no entry was left out by the walk.
  EXPECT_EQ(seen.size(), kCodeCount);
}

}  // namespace
