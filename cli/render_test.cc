#include "cli/render.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace velmora::cli {
namespace {

using namespace std::string_literals;

class RenderTest : public ::testing::Test {
 protected:
  // Widths are those of UTF-8 text, whatever the test's own locale.
  void SetUp() override { useUtf8Locale(); }
};

TEST_F(RenderTest, CellsShowValuesExactlyAndWhatCouldDriveATerminalAsEscapes) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    std::string shown;
    std::size_t width;
  };
  for (const Case& c : {
           Case{nullptr, "NULL", 4},
           Case{3.0, "3.0", 3},  // a REAL never looks like an INTEGER
           Case{0.1, "0.1", 3},
           Case{1e300, "1e+300", 6},
           Case{-kInfinity, "-Infinity", 9},
           Case{std::numeric_limits<std::int64_t>::min(), "-9223372036854775808", 20},
           Case{std::int64_t{9007199254740993}, "9007199254740993", 16},  // past a double's
           Case{"a\nb"s, "a\\nb", 4},
           Case{"\t\r"s, "\\t\\r", 4},
           Case{"\x1b[2J"s, "\\x1b[2J", 7},
           Case{"\x7f\x01"s, "\\x7f\\x01", 8},
           Case{"\u0080\u0085\u009f\u00a0"s, "\\x80\\x85\\x9f\u00a0", 13},  // C1, then NBSP
           Case{"x\0y"s, "x\\x00y", 6},
           Case{"\u202ecba"s, "\\u202ecba", 9},  // reorders what follows it
           Case{"\u2028"s, "\\u2028", 6},        // no width known
           Case{"\\"s, "\\", 1},                 // shown as it is
           Case{"\xff"s, "\\xff", 4},            // not UTF-8: each byte
           Case{"\xe2\x82"s, "\\xe2\\x82", 8},
           Case{"\ufffd"s, "\ufffd", 1},
           Case{"中"s, "中", 2},
           Case{"e\u0301"s, "e\u0301", 1},  // a combining accent takes no column
       }) {
    const Shown shown = cell(c.value);
    EXPECT_EQ(c.shown, shown.text) << testing::PrintToString(c.value);
    EXPECT_EQ(c.width, shown.width) << testing::PrintToString(c.value);
  }
}

TEST_F(RenderTest, BoxTablesAlignColumnsByWidthAndNumbersRight) {
  struct Case {
    Rows rows;
    std::string table;
  };
  for (const Case& c : {
           Case{{{std::int64_t{7}}}, "┌───┐\n│ 7 │\n└───┘\n"},
           Case{{{std::int64_t{1}, "abc"s, nullptr, "a\nb"s},
                 {std::int64_t{12345}, "中"s, 3.0, "e\u0301\t"s}},
                "┌───────┬─────┬──────┬──────┐\n"
                "│     1 │ abc │ NULL │ a\\nb │\n"
                "│ 12345 │ 中  │  3.0 │ e\u0301\\t  │\n"
                "└───────┴─────┴──────┴──────┘\n"},
           // No reply has rows of different lengths; a table of them still closes its box.
           Case{{{"x"s, std::int64_t{2}}, {"long"s}},
                "┌──────┬───┐\n"
                "│ x    │ 2 │\n"
                "│ long │   │\n"
                "└──────┴───┘\n"},
       }) {
    EXPECT_EQ(c.table, boxTable(c.rows));
  }
}

TEST_F(RenderTest, EveryReplyFormHasItsOwnText) {
  struct Case {
    Reply reply;
    std::string shown;
  };
  for (const Case& c : {
           Case{client::Success{}, "OK\n"},
           Case{client::NoRow{}, "(no row)\n"},
           Case{Rows{}, "(no rows)\n"},
           Case{client::Text{"Velmora Running"}, "Velmora Running\n"},
           Case{client::ErrorText{"Error: near \"x\": syntax\x1b error"},
                "Error: near \"x\": syntax\\x1b error\n"},
           Case{Row{std::int64_t{7}}, "┌───┐\n│ 7 │\n└───┘\n"},
       }) {
    EXPECT_EQ(c.shown, renderReply(c.reply));
  }
}

}  // namespace
}  // namespace velmora::cli
