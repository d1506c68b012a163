/*
 * Feeds small CSV texts to readCsv() and compares the variant it returns with the expected
 * outcome. One table holds texts that must give rows and start lines, the other texts that must
 * give an error line and message. Each case makes a fresh call, so no parser state passes between
 * cases, and failures print the input text.
 */
#include "cli/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::cli {
namespace {

TEST(CsvTest, RecordsBecomeRowsWithTheLineEachStartsOn) {
  struct Case {
    std::string text;
    std::vector<Values> rows;
    std::vector<std::size_t> lines;
  };
  for (const Case& c : {
           Case{"", {}, {}},
           Case{"a,b\n", {{"a", "b"}}, {1}},
           Case{"a,b", {{"a", "b"}}, {1}},  // no line break at the end
           Case{"1\r\n2\r3\n", {{"1"}, {"2"}, {"3"}}, {1, 2, 3}},
           Case{"\n\r\n1\n\n2\n", {{"1"}, {"2"}}, {3, 5}},  // empty lines hold no record
           Case{" a , b ", {{" a ", " b "}}, {1}},          // spaces belong to the value
           Case{",\n", {{"", ""}}, {1}},
           Case{"\"say \"\"hi\"\"\",\"\"\n", {{"say \"hi\"", ""}}, {1}},
           Case{"\"a\nb\",\"c\r\nd\"\n2,e\n", {{"a\nb", "c\r\nd"}, {"2", "e"}}, {1, 4}},
           Case{"\"x,y\"", {{"x,y"}}, {1}},
           Case{"\uFEFFa\n", {{"a"}}, {1}},  // a byte order mark is not the value's
           Case{"caf\xC3\xA9,\xE4\xB8\xAD\n", {{"caf\xC3\xA9", "\xE4\xB8\xAD"}}, {1}},
       }) {
    const auto read = readCsv(c.text);
    // Must be fatal: std::get below would throw on the other alternative.
    ASSERT_TRUE(std::holds_alternative<CsvRows>(read))
        << testing::PrintToString(c.text) << ": " << std::get<CsvError>(read).message;
    EXPECT_EQ(c.rows, std::get<CsvRows>(read).rows) << testing::PrintToString(c.text);
    EXPECT_EQ(c.lines, std::get<CsvRows>(read).lines) << testing::PrintToString(c.text);
  }
}

TEST(CsvTest, AStrayOrUnclosedQuoteIsAnErrorAtItsLine) {
  // Compared whole, so it must change together with the text in failureText().
  const std::string stray =
      "not valid CSV: a '\"' may only open a value, end it (before a ',' or the end of the "
      "line), or stand doubled inside a quoted value";
  const std::string unclosed = "not valid CSV: a quoted value in this record is never closed";
  struct Case {
    std::string text;
    std::size_t line;
    std::string message;
  };
  for (const Case& c : {
           Case{"a\"b\n", 1, stray},  // a quote inside an unquoted value
           Case{"1,x\n2,a\"b\n", 2, stray},
           Case{"\"a\"b\n", 1, stray},  // text after a closing quote
           Case{"1\n\"open\n", 2, unclosed},
           Case{"1,x\n2,\"abc\n3,y\n", 2, unclosed},  // the record that began there
       }) {
    const auto read = readCsv(c.text);
    ASSERT_TRUE(std::holds_alternative<CsvError>(read)) << testing::PrintToString(c.text);
    EXPECT_EQ(c.line, std::get<CsvError>(read).line) << testing::PrintToString(c.text);
    EXPECT_EQ(c.message, std::get<CsvError>(read).message) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace velmora::cli
