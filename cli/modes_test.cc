#include "cli/modes.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cli/render.h"

namespace velmora::cli {
namespace {

using namespace std::string_literals;

class ModesTest : public ::testing::Test {
 protected:
  void SetUp() override { useUtf8Locale(); }
};

ModeStyle styled(bool headers, std::vector<int> widths = {}) {
  ModeStyle style;
  style.headers = headers;
  style.widths = std::move(widths);
  return style;
}

// The layouts, on rows whose values the sqlite3 shell writes the same (the tests of velmora-cli
// compare it with the sqlite3 shell itself); what it writes otherwise is below.
TEST_F(ModesTest, EachModeLaysRowsOutAsTheSqliteShellDoes) {
  const Rows rows = {{std::int64_t{1}, "Ann"s, 9.5}, {std::int64_t{22}, "Lee \"Bo\""s, nullptr}};
  const std::vector<std::string> names = {"id", "name", "score"};
  struct Case {
    Mode mode;
    ModeStyle style;
    std::string text;
  };
  ModeStyle semicolons = styled(true);
  semicolons.column_separator = ";";
  semicolons.row_separator = "X";
  semicolons.null_text = "-";
  ModeStyle csv = styled(true);
  csv.column_separator = ",";
  ModeStyle tabs = styled(false);
  tabs.column_separator = "\t";
  ModeStyle into = styled(true);
  into.insert_table = "my t";
  for (const Case& c : {
           Case{Mode::kList, styled(false), "1|Ann|9.5\n22|Lee \"Bo\"|\n"},
           Case{Mode::kList, semicolons, "id;name;scoreX1;Ann;9.5X22;Lee \"Bo\";-X"},
           Case{Mode::kTabs, tabs, "1\tAnn\t9.5\n22\tLee \"Bo\"\t\n"},
           Case{Mode::kCsv, csv, "id,name,score\n1,Ann,9.5\n22,\"Lee \"\"Bo\"\"\",\n"},
           Case{Mode::kQuote, csv, "'id','name','score'\n1,'Ann',9.5\n22,'Lee \"Bo\"',NULL\n"},
           Case{Mode::kInsert, into,
                "INSERT INTO \"my t\"(id,name,score) VALUES(1,'Ann',9.5);\n"
                "INSERT INTO \"my t\"(id,name,score) VALUES(22,'Lee \"Bo\"',NULL);\n"},
           Case{Mode::kHtml, styled(true),
                "<TR><TH>id</TH>\n<TH>name</TH>\n<TH>score</TH>\n</TR>\n"
                "<TR><TD>1</TD>\n<TD>Ann</TD>\n<TD>9.5</TD>\n</TR>\n"
                "<TR><TD>22</TD>\n<TD>Lee &quot;Bo&quot;</TD>\n<TD></TD>\n</TR>\n"},
           Case{
               Mode::kLine, styled(false),
               "   id = 1\n name = Ann\nscore = 9.5\n\n   id = 22\n name = Lee \"Bo\"\nscore = \n"},
           // The names, shown or not, widen the columns.
           Case{Mode::kColumn, styled(false), "1   Ann       9.5  \n22  Lee \"Bo\"       \n"},
           Case{Mode::kColumn, styled(true),
                "id  name      score\n--  --------  -----\n1   Ann       9.5  \n"
                "22  Lee \"Bo\"       \n"},
           Case{Mode::kTable, styled(false),
                "+----+----------+-------+\n| id |   name   | score |\n+----+----------+-------+\n"
                "| 1  | Ann      | 9.5   |\n| 22 | Lee \"Bo\" |       |\n"
                "+----+----------+-------+\n"},
           Case{Mode::kMarkdown, styled(false),
                "| id |   name   | score |\n|----|----------|-------|\n"
                "| 1  | Ann      | 9.5   |\n| 22 | Lee \"Bo\" |       |\n"},
           Case{Mode::kBox, styled(false),
                "┌────┬──────────┬───────┐\n│ id │   name   │ score │\n"
                "├────┼──────────┼───────┤\n│ 1  │ Ann      │ 9.5   │\n"
                "│ 22 │ Lee \"Bo\" │       │\n└────┴──────────┴───────┘\n"},
           // A set width: wider, or the value goes on over lines of its own, which set the rows
           // apart; negative, to the right. A name that does not fit is cut.
           Case{Mode::kColumn, styled(true, {4, -3}),
                "id    nam  score\n----  ---  -----\n1     Ann  9.5  \n\n22    Lee       \n"
                "       \"B       \n       o\"       \n"},
           Case{Mode::kTable, styled(true, {0, -4}),
                "+----+------+-------+\n| id | name | score |\n+----+------+-------+\n"
                "| 1  |  Ann | 9.5   |\n+----+------+-------+\n| 22 | Lee  |       |\n"
                "|    | \"Bo\" |       |\n+----+------+-------+\n"},
       }) {
    EXPECT_EQ(c.text, renderMode(c.mode, rows, names, c.style))
        << "mode " << static_cast<int>(c.mode);
  }
  // No rows, nothing at all: no names either.
  EXPECT_EQ("", renderMode(Mode::kTable, {}, names, styled(true)));
  EXPECT_EQ("", renderMode(Mode::kList, {}, names, styled(true)));
}

// The SQL forms write every value so that it reads back as the same: a BLOB as X'..' where it is
// known for one, line breaks through replace() in insert, an infinity as 1e999. A REAL is written
// exactly, where the sqlite3 shell writes 20 digits.
TEST_F(ModesTest, TheSqlFormsWriteValuesThatReadBackTheSame) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const Rows rows = {{"AP8="s, "it's\r\ntwo"s, kInfinity, -kInfinity, 0.1}};
  const std::vector<std::vector<bool>> blobs = {{true, false, false, false, false}};
  ModeStyle style = styled(false);
  style.column_separator = ",";
  EXPECT_EQ("X'00ff','it''s\r\ntwo',1e999,-1e999,0.1\n",
            renderMode(Mode::kQuote, rows, {}, style, blobs));
  EXPECT_EQ(
      "INSERT INTO \"table\" VALUES(X'00ff',replace(replace('it''s\\r\\ntwo','\\r',char(13)),"
      "'\\n',char(10)),1e999,-1e999,0.1);\n",
      renderMode(Mode::kInsert, rows, {}, style, blobs));
  // Not known for one, a BLOB is the text of its base64.
  EXPECT_EQ("'AP8=','it''s\r\ntwo',1e999,-1e999,0.1\n", renderMode(Mode::kQuote, rows, {}, style));
}

// At a terminal, no value moves the cursor, in any mode; a cell of the columnar modes is one
// line, into a pipe too.
TEST_F(ModesTest, ControlsAreEscapesAtATerminalAndInEveryCell) {
  const Rows rows = {{"a\nb\x1b[2J"s}};
  ModeStyle terminal = styled(false);
  terminal.for_terminal = true;
  EXPECT_EQ("a\\nb\\x1b[2J\n", renderMode(Mode::kList, rows, {}, terminal));
  EXPECT_EQ("a\nb\x1b[2J\n", renderMode(Mode::kList, rows, {}, styled(false)));
  EXPECT_EQ("+-------------+\n| a\\nb\\x1b[2J |\n+-------------+\n",
            renderMode(Mode::kTable, rows, {}, styled(false)));
  // Aligned by the width a character takes: 中 two columns.
  EXPECT_EQ("中  x\n", renderMode(Mode::kColumn, {{"中"s, "x"s}}, {}, styled(false)));
}

// CSV as the sqlite3 shell quotes it, which RFC 4180 reads: a NULL is an empty field, and an empty
// text "".
TEST_F(ModesTest, CsvTellsNullFromAnEmptyText) {
  struct Case {
    Rows rows;
    std::string null_text;
    std::string csv;
  };
  for (const Case& c : {
           Case{{{std::int64_t{1}, 2.5, "x"s}, {std::int64_t{-3}, 3.0, "y_z!"s}},
                "",
                "1,2.5,x\n-3,3.0,y_z!\n"},
           Case{{{nullptr, ""s, "NULL"s}}, "", ",\"\",NULL\n"},
           Case{{{nullptr, ""s}}, "\\N", "\\N,\"\"\n"},
           Case{{{nullptr}}, "a,b", "\"a,b\"\n"},
           Case{{{"say \"hi\""s, "a,b"s, "two\nlines"s, "it's"s, " sp"s, "中"s}},
                "",
                "\"say \"\"hi\"\"\",\"a,b\",\"two\nlines\",\"it's\",\" sp\",\"中\"\n"},
           Case{{{1e300, -std::numeric_limits<double>::infinity()}}, "", "1e+300,-Infinity\n"},
       }) {
    ModeStyle style = styled(false);
    style.column_separator = ",";
    style.null_text = c.null_text;
    EXPECT_EQ(c.csv, renderMode(Mode::kCsv, c.rows, {}, style)) << testing::PrintToString(c.rows);
  }
}

TEST_F(ModesTest, NamesAreQuotedWhereSqlWouldReadThemOtherwise) {
  for (const auto& [name, sql] : std::vector<std::pair<std::string, std::string>>{
           {"t", "t"},
           {"_a1", "_a1"},
           {"table", "\"table\""},
           {"my t", "\"my t\""},
           {"1a", "\"1a\""},
           {"a\"b", "\"a\"\"b\""},
           {"", "\"\""},
       }) {
    EXPECT_EQ(sql, nameInSql(name)) << name;
  }
}

}  // namespace
}  // namespace velmora::cli
