/*
 * Checks how JSON text is sorted into the reply forms, that numbers keep their type and exact
 * value, and that everything else fails as kBadReply.
 */
#include "velmora/reply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmora::client {
namespace {

// The failure text is evaluated only when the expectation fails, so failure() is not called on a
// good reply. A bad one becomes a marker text, which lets the calling test go on to its own
// comparison.
Reply parsed(std::string_view json) {
  auto reply = parseReply(json);
  EXPECT_TRUE(reply.ok()) << json << ": " << reply.failure().message();
  return reply ? *reply : Reply(Text{"<failed>"});
}

TEST(ReplyTest, ReadsEveryForm) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::pair<std::string, Reply>> cases = {
      {"true", Success{}},
      {"null", NoRow{}},
      {"\"Velmora Running\"", Text{"Velmora Running"}},
      {"\"Error: no such table: t\"", ErrorText{"Error: no such table: t"}},
      // Only the exact prefix marks an error.
      {"\"Error:x\"", Text{"Error:x"}},
      {"[]", Rows{}},
      {"[1,\"a\",null,2.5]", Row{std::int64_t{1}, std::string("a"), nullptr, 2.5}},
      {" [[1],[2]] ", Rows{{std::int64_t{1}}, {std::int64_t{2}}}},
      {"[9223372036854775807,-9223372036854775808]", Row{kMax, kMin}},
      // A REAL stays a double even where its value is whole.
      {"[3.0,1e+300,-0.0]", Row{3.0, 1e300, -0.0}},
      {"[\"a\\u0000b\\n\\u00e9\"]", Row{std::string("a\0b\n\xc3\xa9", 6)}},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(expected, parsed(json)) << json;
}

TEST(ReplyTest, DoublesReadBackExactly) {
  for (const char* json : {"[0.1]", "[2.2250738585072014e-308]", "[4.9e-324]",
                           "[1.7976931348623157e308]", "[0.30000000000000004]"}) {
    const Reply reply = parsed(json);
    ASSERT_TRUE(std::holds_alternative<Row>(reply)) << json;
    // Skipping one character passes the bracket, and strtod stops at the closing one, so both
    // sides read the same digits.
    EXPECT_EQ(std::strtod(json + 1, nullptr), std::get<double>(std::get<Row>(reply)[0])) << json;
  }
  const Row infinities = std::get<Row>(parsed("[Infinity,-Infinity]"));
  EXPECT_EQ(HUGE_VAL, std::get<double>(infinities[0]));
  EXPECT_EQ(-HUGE_VAL, std::get<double>(infinities[1]));
}

TEST(ReplyTest, RefusesWhatIsNoReplyForm) {
  // The first item decides the form: "[[1],2]" is read as rows and fails at 2, "[1,[2]]" as one
  // row and fails at [2]. The large integer is one that fits only unsigned 64 bits, and the
  // million brackets would overflow a recursive parser's stack.
  for (const std::string& json : std::vector<std::string>{
           "", "false", "1", "{}", "[{}]", "[[1],2]", "[1,[2]]", "[[]]", "[[[1]]]", "true false",
           "[18446744073709551615]", "\"\xff\"", "[1", std::string(1000000, '[')}) {
    const auto reply = parseReply(json);
    ASSERT_FALSE(reply.ok()) << json;
    EXPECT_EQ(Failure::Kind::kBadReply, reply.failure().kind()) << json;
  }
}

}  // namespace
}  // namespace velmora::client
