/*
 * Checks the request builders from three sides: the exact text for accepted input, the message and
 * position for refused input, and a round trip of random values through the service's own cutters.
 * The cutters are the real counterpart of the builders, so a change to the separators or to the
 * refusal rules on one side alone shows up here.
 */
#include "velmora/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "service/request_cutting.h"

namespace velmora::client {
namespace {

// Turns a refusal into text as well, so that a failed comparison prints the reason instead of
// reading a value that is not there.
std::string built(const Outcome<std::string>& request) {
  return request ? *request : "refused: " + request.failure().message();
}

TEST(RequestTest, BuildsEachCommandsText) {
  // A trailing comma stands for a last, empty value. One empty value alone is accepted in a batch,
  // where each row has at least one value, but not in a query.
  const std::vector<std::pair<std::string, Outcome<std::string>>> cases = {
      {"init", initRequest()},
      {"Close", closeRequest()},
      {"Connect~data/app", connectRequest("data/app")},
      {"eQuery~SELECT ?, ?~all~a,", queryRequest("SELECT ?, ?", Fetch::all(), {"a", ""})},
      {"eQuery~SELECT 1~1~", queryRequest("SELECT 1", Fetch::first(), {})},
      {"eQuery~CREATE TABLE t(a)~~", queryRequest("CREATE TABLE t(a)", Fetch::none(), {})},
      {"eQuery~SELECT 1~+1~", queryRequest("SELECT 1", Fetch::upTo(1), {})},
      {"eQuery~SELECT 1~25~", queryRequest("SELECT 1", Fetch::upTo(25), {})},
      {"eQuery~SELECT 1~0~", queryRequest("SELECT 1", Fetch::upTo(0), {})},
      {"mQuery~INSERT INTO t VALUES(?,?)~1,x/^/2,",
       batchRequest("INSERT INTO t VALUES(?,?)", {{"1", "x"}, {"2", ""}})},
      {"mQuery~INSERT INTO t VALUES(?)~", batchRequest("INSERT INTO t VALUES(?)", {{""}})},
      {"sQuery~setup.sql", scriptRequest("setup.sql")},
  };
  for (const auto& [expected, request] : cases) EXPECT_EQ(expected, built(request));
}

// Each of these would reach the service as something else than what was given. The refusal
// says where the field stands, so that a caller can point at it without reading the message.
TEST(RequestTest, RefusesWhatTheGrammarCannotCarryAndNamesTheField) {
  using Field = protocol::Position::Field;
  // The message is only a part of the expected one. The position is empty where the refusal
  // concerns the values or rows as a whole and not the text of one field.
  struct Case {
    Outcome<std::string> request;
    std::string message;
    std::optional<protocol::Position> position;
  };
  const std::vector<Case> cases = {
      {connectRequest("a~b"), "the database name holds \"~\"", {{.field = Field::kDatabaseName}}},
      {scriptRequest("x~.sql"), "the script path holds \"~\"", {{.field = Field::kScriptPath}}},
      {queryRequest("SELECT '~'", Fetch::all(), {}),
       "the SQL holds \"~\"",
       {{.field = Field::kSql}}},
      {queryRequest("SELECT ?, ?", Fetch::all(), {"a", "b~c"}),
       "value 2 holds \"~\"",
       {{.value = 2}}},
      {queryRequest("SELECT ?", Fetch::all(), {"Smith, John"}),
       "value 1 holds \",\", which would split it into two values",
       {{.value = 1}}},
      {queryRequest("SELECT ?", Fetch::all(), {""}), "a single empty value cannot be sent",
       std::nullopt},
      {batchRequest("INSERT ~", {{"1"}}), "the SQL holds \"~\"", {{.field = Field::kSql}}},
      {batchRequest("INSERT INTO t VALUES(?)", {}), "a batch needs at least one row", std::nullopt},
      {batchRequest("INSERT INTO t VALUES(?)", {{"1"}, {}}), "row 2 has no values", std::nullopt},
      {batchRequest("INSERT INTO t VALUES(?,?)", {{"1", "a,b"}}),
       "row 1 value 2 holds \",\"",
       {{.row = 1, .value = 2}}},
      {batchRequest("INSERT INTO t VALUES(?)", {{"1"}, {"x~"}}),
       "row 2 value 1 holds \"~\"",
       {{.row = 2, .value = 1}}},
      {batchRequest("INSERT INTO t VALUES(?)", {{"a/^/b"}}),
       "row 1 value 1 holds \"/^/\"",
       {{.row = 1, .value = 1}}},
      {batchRequest("INSERT INTO t VALUES(?)", {{"a/^"}, {"b"}}),
       "row 1 value 1 ends with \"/^\", which would run into the row separator",
       {{.row = 1, .value = 1}}},
      // The service answers a request that is not UTF-8 as a whole, naming no field.
      {connectRequest("caf\xE9"),
       "the database name is not UTF-8: its byte 4 (0xE9) starts no well-formed sequence",
       {{.field = Field::kDatabaseName}}},
      {scriptRequest("\xC0\xAF.sql"),
       "the script path is not UTF-8: its byte 1 (0xC0)",
       {{.field = Field::kScriptPath}}},
      {queryRequest("SELECT '\xED\xA0\x80'", Fetch::all(), {}),  // a surrogate
       "the SQL is not UTF-8: its byte 9 (0xED)",
       {{.field = Field::kSql}}},
      {queryRequest("SELECT ?, ?", Fetch::all(), {"\xE4\xB8\xAD", "x\xE2\x82"}),  // cut short
       "value 2 is not UTF-8: its byte 2 (0xE2)",
       {{.value = 2}}},
      {batchRequest("INSERT INTO t VALUES(?)", {{"ok"}, {"\xF4\x90\x80\x80"}}),  // past U+10FFFF
       "row 2 value 1 is not UTF-8: its byte 1 (0xF4)",
       {{.row = 2, .value = 1}}},
  };
  for (const Case& c : cases) {
    // The request is read for the message only when this fails, which is just when it holds a
    // text.
    ASSERT_FALSE(c.request.ok()) << *c.request;
    const Failure& failure = c.request.failure();
    EXPECT_EQ(Failure::Kind::kRefused, failure.kind());
    EXPECT_NE(std::string::npos, failure.message().find(c.message)) << failure.message();
    ASSERT_TRUE(failure.refusal().has_value()) << failure.message();
    EXPECT_EQ(c.position, failure.refusal()->position) << failure.message();
    // The failure repeats the refusal's wording, so callers may show either.
    EXPECT_EQ(failure.message(), failure.refusal()->message());
  }
  // At the end of the last row nothing follows that "/^" could run into.
  EXPECT_EQ("mQuery~s~a/^", built(batchRequest("s", {{"a/^"}})));
  // Text beyond ASCII, NUL included, is UTF-8 like any other.
  EXPECT_EQ(std::string("eQuery~SELECT ?~all~\xE4\xB8\xAD\0\xF0\x9F\x98\x80", 28),
            built(queryRequest("SELECT ?", Fetch::all(),
                               {std::string("\xE4\xB8\xAD\0\xF0\x9F\x98\x80", 8)})));
}

// Whatever the builder accepts, the service's own cutting gives back value for value.
TEST(RequestTest, AcceptedBatchesAndValuesCutBackToWhatWasGiven) {
  // The fixed seed and the plain remainders give the same rounds on every platform, so a failure
  // can be repeated.
  std::mt19937 random(7);
  // These are the characters of the value and row separators plus one ordinary letter, so whole
  // and partial separators turn up often, also across the border between two values.
  const std::string alphabet = "/^,a";
  const auto text = [&] {
    // Lengths run from 0 to 4, which covers empty values and leaves room for a whole "/^/" with a
    // character beside it.
    std::string out(random() % 5, ' ');
    for (char& c : out) c = alphabet[random() % alphabet.size()];
    return out;
  };
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    // One to three rows of one to three values: no row is ever empty, so the refusals come from
    // the texts.
    std::vector<Values> rows(1 + random() % 3);
    for (Values& row : rows) {
      row.resize(1 + random() % 3);
      for (std::string& value : row) value = text();
    }
    const auto batch = batchRequest("s", rows);
    if (batch) {
      ++accepted;
      // The prefix is cut off by length, so it must match the keyword and the SQL "s" given above.
      BatchCutter cutter(std::string_view(*batch).substr(std::string_view("mQuery~s~").size()));
      std::vector<std::string_view> cut;
      for (const Values& row : rows) {
        // The limit of 100 is far above the three values a row can have here, so it plays no part
        // in the result.
        ASSERT_EQ(row.size(), cutter.next(cut, 100)) << *batch;
        // The cut values are views, so they are copied into strings to be compared with the row.
        ASSERT_EQ(row, Values(cut.begin(), cut.end())) << *batch;
      }
      // A count of zero marks the end, which also proves that no extra row was cut.
      ASSERT_EQ(0u, cutter.next(cut, 100)) << *batch;
    }
    // The first row is tried as a query's values too. Fetch::none() leaves its field empty, hence
    // the two separators in a row in the prefix below.
    const auto query = queryRequest("s", Fetch::none(), rows[0]);
    // Accepted less often than a batch of the same row, since one empty value alone is refused
    // here.
    if (query) {
      const ValueCutter cutter(
          std::string_view(*query).substr(std::string_view("eQuery~s~~").size()));
      std::vector<std::string_view> cut;
      ASSERT_EQ(rows[0].size(), cutter.cut(cut, 100)) << *query;
      ASSERT_EQ(rows[0], Values(cut.begin(), cut.end())) << *query;
    }
  }
  // The alphabet makes refusals common; the check is worth something only if many pass.
  EXPECT_GT(accepted, 2000);
}

}  // namespace
}  // namespace velmora::client
