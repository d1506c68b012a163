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
  // The s suffix makes each text a std::string of its full length, which "x\0y" needs: as a plain
  // C string it would end at the NUL. Widths count the escapes as written, so three C1 controls of
  // four columns and a no-break space make 13.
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
    // `null_text` is left at its default here; other markers have their own test below.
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
  // The second case mixes kinds within a column: 3.0 goes right under a NULL that stands left. It
  // also pads by columns instead of bytes: 中 fills two of three and gets one space, and the
  // accented e with its \t fills three of four.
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

// A NULL and a text never look alike, whatever NULL is shown as.
TEST_F(RenderTest, ATextThatLooksLikeNullIsShownInQuotes) {
  struct Case {
    Value value;
    std::string null_text;
    std::string shown;
  };
  // A text gains a pair of quotes only if peeling whole pairs off it leaves the marker. 'NULL with
  // one quote, the lower-case null and a NULL after a space already differ from it and stay as
  // they are. With an empty marker the same rule turns an empty text into ''.
  for (const Case& c : {
           Case{nullptr, "NULL", "NULL"},
           Case{"NULL"s, "NULL", "'NULL'"},
           Case{"'NULL'"s, "NULL", "''NULL''"},
           Case{"''NULL''"s, "NULL", "'''NULL'''"},
           Case{"null"s, "NULL", "null"},
           Case{"'NULL"s, "NULL", "'NULL"},
           Case{"NULL'"s, "NULL", "NULL'"},
           Case{" NULL"s, "NULL", " NULL"},
           Case{nullptr, "", ""},
           Case{""s, "", "''"},
           Case{"''"s, "", "''''"},
           Case{"NULL"s, "", "NULL"},
           Case{nullptr, "∅", "∅"},
           Case{"∅"s, "∅", "'∅'"},
           // As the marker is shown: an ESC in it is an escape, like one in a text.
           Case{nullptr, "\x1b", "\\x1b"},
           Case{"\x1b"s, "\x1b", "'\\x1b'"},
           Case{"\\x1b"s, "\x1b", "'\\x1b'"},
       }) {
    const Shown shown = cell(c.value, c.null_text);
    EXPECT_EQ(c.shown, shown.text) << testing::PrintToString(c.value) << " " << c.null_text;
    // Measures the expected text anew, which checks the two columns cell() adds for its quotes.
    EXPECT_EQ(show(c.shown).width, shown.width) << c.shown;
  }
  // The quotes count towards the column's width as well, so the last column is six wide and not
  // four.
  EXPECT_EQ("┌───┬──────┬────────┐\n│ 1 │ NULL │ 'NULL' │\n└───┴──────┴────────┘\n",
            boxTable({{std::int64_t{1}, nullptr, "NULL"s}}));
  EXPECT_EQ("┌───┬────┐\n│ 1 │ '' │\n│   │    │\n└───┴────┘\n",
            boxTable({{std::int64_t{1}, ""s}, {nullptr, nullptr}}, {.null_text = ""}));
}

TEST_F(RenderTest, CutEndsInAnEllipsisWithinTheWidth) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string cut;
  };
  // The ellipsis uses one column of the width: six letters in 5 keep four. A line break counts as
  // its two-character escape, so "a\nbcd" is six columns wide and keeps a, the backslash and n in
  // a width of 4.
  for (const Case& c : {
           Case{"abcdef", 6, "abcdef"},
           Case{"abcdef", 7, "abcdef"},
           Case{"abcdef", 5, "abcd…"},
           Case{"abcdef", 1, "…"},
           Case{"abcdef", 0, ""},
           Case{"中文字", 6, "中文字"},
           Case{"中文字", 5, "中文…"},
           Case{"中文字", 4, "中…"},  // 中 and the ellipsis take three columns: one stays free
           Case{"e\u0301e\u0301e\u0301", 2, "e\u0301…"},  // an accent stays with its letter
           Case{"a\nbcd", 4, "a\\n…"},
       }) {
    const Shown shown = cut(show(c.text), c.width);
    EXPECT_EQ(c.cut, shown.text) << c.text << " in " << c.width;
    // Compares the width that cut() added up with a fresh measurement of the expected text.
    EXPECT_EQ(show(c.cut).width, shown.width) << c.text << " in " << c.width;
    EXPECT_LE(shown.width, c.width) << c.text << " in " << c.width;
  }
}

// The widest columns give way first; no line of the table is wider than the width.
TEST_F(RenderTest, ATableNarrowsItsWidestColumnsToFitTheWidth) {
  // The columns are 2, 18 and 16 wide by nature, and the borders of three columns take 10 more, 46
  // in all.
  const Rows rows = {{std::int64_t{1}, "a fairly long text"s, "short"s},
                     {std::int64_t{22}, "x"s, "another long one"s}};
  struct Case {
    std::size_t width;
    std::string table;
  };
  // In 20 columns 10 remain for text: the narrow column keeps its 2 and the others are capped at
  // 4. In 5 columns each gets one, which makes a box 13 wide.
  for (const Case& c : {
           Case{0,  // no limit
                "┌────┬────────────────────┬──────────────────┐\n"
                "│  1 │ a fairly long text │ short            │\n"
                "│ 22 │ x                  │ another long one │\n"
                "└────┴────────────────────┴──────────────────┘\n"},
           Case{47,  // just wide enough
                "┌────┬────────────────────┬──────────────────┐\n"
                "│  1 │ a fairly long text │ short            │\n"
                "│ 22 │ x                  │ another long one │\n"
                "└────┴────────────────────┴──────────────────┘\n"},
           Case{40,
                "┌────┬────────────────┬────────────────┐\n"
                "│  1 │ a fairly long… │ short          │\n"
                "│ 22 │ x              │ another long … │\n"
                "└────┴────────────────┴────────────────┘\n"},
           Case{39,  // the column on the left gets the odd column left over
                "┌────┬────────────────┬───────────────┐\n"
                "│  1 │ a fairly long… │ short         │\n"
                "│ 22 │ x              │ another long… │\n"
                "└────┴────────────────┴───────────────┘\n"},
           Case{20,
                "┌────┬──────┬──────┐\n"
                "│  1 │ a f… │ sho… │\n"
                "│ 22 │ x    │ ano… │\n"
                "└────┴──────┴──────┘\n"},
           // Narrower than one column each: every column keeps one, and the box is wider.
           Case{5,
                "┌───┬───┬───┐\n"
                "│ 1 │ … │ … │\n"
                "│ … │ x │ … │\n"
                "└───┴───┴───┘\n"},
       }) {
    const std::string table = boxTable(rows, {.width = c.width});
    EXPECT_EQ(c.table, table) << c.width;
    // Leaves out 0, which sets no limit, and 5, which is less than the 13 columns that the
    // smallest box of three columns takes.
    if (c.width >= 10) {
      // Walks the table line by line. The loop relies on the closing line break: find() succeeds
      // for each line, and `start` ends exactly at the table's size.
      for (std::size_t start = 0; start < table.size();) {
        const std::size_t end = table.find('\n', start);
        EXPECT_LE(show(table.substr(start, end - start)).width, c.width) << table;
        start = end + 1;
      }
    }
  }
}

// Where the names of the columns are known, each form puts them where the sqlite3 shell does.
TEST_F(RenderTest, ColumnNamesHeadTablesAndKeyObjects) {
  const Rows rows = {{std::int64_t{1}, "x"s, nullptr}, {std::int64_t{22}, "a\"b\\\n"s, 0.5}};
  const std::vector<std::string> names = {"id", "名前",
                                          "a\x1b"
                                          "b"};
  EXPECT_EQ(
      "┌────┬────────┬────────┐\n"
      "│ id │ 名前   │ a\\x1bb │\n"
      "├────┼────────┼────────┤\n"
      "│  1 │ x      │ NULL   │\n"
      "│ 22 │ a\"b\\\\n │    0.5 │\n"
      "└────┴────────┴────────┘\n",
      boxTable(rows, {.header = names}));
  // A header narrows like any row, and fits even without rows.
  EXPECT_EQ("┌───┬───┐\n│ … │ a │\n├───┼───┤\n└───┴───┘\n",
            boxTable({}, {.width = 9, .header = {"long", "a"}}));
  EXPECT_EQ(
      "[{\"id\":1,\"名前\":\"x\",\"a\\u001bb\":null},\n"
      "{\"id\":22,\"名前\":\"a\\\"b\\\\\\n\",\"a\\u001bb\":0.5}]\n",
      jsonObjects(rows, names));
  EXPECT_EQ("[]\n", jsonObjects({}, names));
  EXPECT_EQ("{\"v\":-Infinity}", jsonObject({-std::numeric_limits<double>::infinity()}, {"v"}));
}

TEST_F(RenderTest, EveryReplyFormHasItsOwnText) {
  struct Case {
    Reply reply;
    std::string shown;
  };
  // An empty list and a single-row query without a result have different texts. An error message
  // can quote input, so its ESC has to come out as an escape too.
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
