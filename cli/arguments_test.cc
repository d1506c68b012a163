/*
 * Checks the word parsers against tables of inputs and expected results, the refused inputs beside
 * the accepted ones. The tests share no state and can run in any order. Where a result is optional
 * and has to be opened, its presence is asserted first, and the failing input is printed with each
 * mismatch.
 */
#include "cli/arguments.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::cli {
namespace {

// Compares the text a fetch puts into the request, which tells a single row ("1") from a list of
// one ("+1"). "01" ends as "+1" because it is read as a count and not matched as the fixed form. A
// lone space is refused although "" is accepted: only an empty text takes the shortcut to no rows.
TEST(ArgumentsTest, FetchTakesEveryFormTheServiceReads) {
  struct Case {
    std::string text;
    std::optional<std::string> field;  // what the request carries; none when refused
  };
  for (const Case& c : {
           Case{"all", "all"},
           Case{"1", "1"},  // the single-row form
           Case{"", ""},
           Case{"none", ""},
           Case{"+1", "+1"},  // a list of one row
           Case{"01", "+1"},
           Case{" 2 ", "2"},
           Case{"\t7\n", "7"},
           Case{"0", "0"},
           Case{"-1", "-1"},
           Case{"-0", "0"},
           Case{"99999999999999999999", "9223372036854775807"},  // every row, as the service has it
           Case{"-99999999999999999999", "-9223372036854775807"},
           Case{"ALL", std::nullopt},
           Case{"1.5", std::nullopt},
           Case{"+", std::nullopt},
           Case{"1 2", std::nullopt},
           Case{"0x10", std::nullopt},
           Case{" ", std::nullopt},
       }) {
    const auto fetch = parseFetch(c.text);
    // An assertion that ends the test, since going on after a mismatch could open an empty
    // `c.field` below.
    ASSERT_EQ(c.field.has_value(), fetch.has_value()) << "'" << c.text << "'";
    if (fetch) {
      EXPECT_EQ(*c.field, fetch->field()) << "'" << c.text << "'";
    }
  }
}

TEST(ArgumentsTest, SecondsArePositiveAndRoundUpToMilliseconds) {
  struct Case {
    std::string text;
    // The largest value expected, 2147483647, fits even where long has 32 bits.
    std::optional<long> milliseconds;
  };
  // 0.0001 seconds are 0.1 milliseconds, rounded up to 1; 1e9 seconds are 1e12 milliseconds, cut
  // to the 32-bit maximum. "1s" fails because parsing stops before the "s", and the whole text has
  // to be used.
  for (const Case& c : {
           Case{"10", 10000},
           Case{"0.5", 500},
           Case{"0.0001", 1},  // never 0, which would wait for ever
           Case{"1e9", 2147483647},
           Case{"0", std::nullopt},
           Case{"-1", std::nullopt},
           Case{"inf", std::nullopt},
           Case{"nan", std::nullopt},
           Case{"1s", std::nullopt},
           Case{"", std::nullopt},
       }) {
    const auto seconds = parseSeconds(c.text);
    ASSERT_EQ(c.milliseconds.has_value(), seconds.has_value()) << c.text;
    if (seconds) {
      EXPECT_EQ(*c.milliseconds, seconds->count()) << c.text;
    }
  }
}

// As the service tells a request's command: SQL that holds a "~" is no request.
TEST(ArgumentsTest, ARequestIsABareKeywordOrAKeywordAndATilde) {
  // Both kinds of request: "init" and "Close" stand alone, the others need their "~". Nothing has
  // to follow it, as "mQuery~" shows.
  for (const std::string_view word :
       {"init", "Close", "eQuery~SELECT 1~all~", "Connect~app", "mQuery~", "sQuery~a.sql"}) {
    EXPECT_TRUE(isProtocolRequest(word)) << word;
  }
  // Letter case and leading or trailing spaces count here, unlike case in closestWord. "Connect"
  // lacks the "~" it needs, while "init~" has one that a bare keyword does not take.
  for (const std::string_view word :
       {"query", "INIT", "close", "init ", "Connect", "", "~", "quer~y", "SELECT 'a~b';",
        " eQuery~SELECT 1~all~", "equery~SELECT 1~all~", "init~"}) {
    EXPECT_FALSE(isProtocolRequest(word)) << word;
  }
}

TEST(ArgumentsTest, ACommaStandInIsTextTheProtocolCarriesOrCharOfACodePoint) {
  const std::optional<std::string> none;
  // The accepted code points cover each length of UTF-8: 31 takes one byte, 166 two, 8218 three
  // and 128512 four. 1114111 is 0x10FFFF, the last code point, and 1114112 is one past it; 55296
  // is 0xD800, the first surrogate.
  for (const auto& [text, stand_in] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"|", "|"},
           {"<comma>", "<comma>"},
           {"char(31)", "\x1f"},
           {"char(166)", "\u00a6"},
           {"char(8218)", "\u201a"},
           {"char(128512)", "\U0001f600"},
           {"char(1114111)", "\U0010ffff"},
           {"char(x)", none},
           {"char(0)", none},
           {"char(44)", none},     // a comma
           {"char(55296)", none},  // a surrogate, which UTF-8 has no form for
           {"char(1114112)", none},
           {"", none},
           {";,", none},
           {"~", none},
           {"/^/", none},
           {"a/^", none},
           {"\xff", none},
       }) {
    // Comparing the optionals whole checks refusal and text at once, with nothing to open.
    EXPECT_EQ(stand_in, parseCommaStandIn(text)) << text;
  }
}

// The sqlite3 shell's single-dash options are taken out before velmora-cli's own are read, in
// their order, up to "--", and never where they are the value of one of velmora-cli's.
TEST(ArgumentsTest, TheSqliteShellsOptionsAreTakenOutInOrder) {
  // Only these two count as taking a value, which is why "-csv" after "--comma-as" stays in the
  // list while "-json" after it is taken out.
  constexpr std::string_view kValued[] = {"--comma-as", "--timeout"};
  using Words = std::vector<std::string>;
  struct Case {
    Words words;
    std::string taken;  // "name=value" each, joined by spaces
    Words left;
    // The default lets the cases that read without trouble leave this out.
    std::string problem = "";
  };
  for (const Case& c : {
           Case{{"-header", "app", "-separator", ";", "SELECT 1", "-csv"},
                "-header= -separator=; -csv=",
                {"app", "SELECT 1"}},
           // -header is not -h with "eader" after it.
           Case{{"-header", "query", "SELECT 1"}, "-header=", {"query", "SELECT 1"}},
           Case{{"--comma-as", "-csv", "-json"}, "-json=", {"--comma-as", "-csv"}},
           Case{{"query", "SELECT ?", "--", "-csv"}, "", {"query", "SELECT ?", "--", "-csv"}},
           Case{{"-cmd", ".mode csv", "-init", "rc", "-bail", "-batch", "-echo"},
                "-cmd=.mode csv -init=rc -bail= -batch= -echo=",
                {}},
           Case{{"--header", "--csv", "-V", "-h"}, "", {"--header", "--csv", "-V", "-h"}},
           Case{{"app", "-cmd"}, "", {"app", "-cmd"}, "-cmd needs a value after it"},
       }) {
    // A copy, because the call rewrites its argument while the messages below print the words as
    // they were given.
    Words words = c.words;
    const SqliteOptions options = takeSqliteOptions(words, kValued);
    std::string taken;
    for (const SqliteOption& option : options.options) {
      taken += (taken.empty() ? "" : " ") + option.name + "=" + option.value;
    }
    EXPECT_EQ(c.problem, options.problem) << testing::PrintToString(c.words);
    // A case with a problem ends at its message; the options taken and the words left are compared
    // only when all the words could be read.
    if (!c.problem.empty()) continue;
    EXPECT_EQ(c.taken, taken) << testing::PrintToString(c.words);
    EXPECT_EQ(c.left, words) << testing::PrintToString(c.words);
  }
}

// The answer is the candidate's own spelling, so "close" gives "Close" and "CONNECT" gives
// "connect", both at distance 0.
TEST(ArgumentsTest, ATypoIsMetByTheClosestWordOnly) {
  constexpr std::array<std::string_view, 9> kWords = {"connect", "query", "exec", "batch", "script",
                                                      "backup",  "ping",  "init", "Close"};
  struct Case {
    std::string word;
    std::optional<std::string_view> closest;
  };
  // "pign" has four letters and so one edit to spend: it finds "ping" only because a swap counts
  // once. "quer" needs one insertion. The empty word may also differ by one edit, but the shortest
  // candidates have four letters, so it matches none.
  for (const Case& c : {
           Case{"quer", "query"},
           Case{"qeury", "query"},  // a swap is one edit
           Case{"conect", "connect"},
           Case{"CONNECT", "connect"},
           Case{"close", "Close"},
           Case{"pign", "ping"},
           Case{"scirpt", "script"},
           Case{"bakcup", "backup"},
           Case{"exce", "exec"},
           Case{"xyz", std::nullopt},
           Case{"pg", std::nullopt},  // two edits from ping is too far for a short word
           Case{"select", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(c.closest, closestWord(c.word, kWords)) << c.word;
  }
}

}  // namespace
}  // namespace velmora::cli
