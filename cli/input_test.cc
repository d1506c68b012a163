#include "cli/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::cli {
namespace {

using Kind = Entry::Kind;

std::string describe(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& entry : entries) {
    text.append(entry.kind == Kind::kRequest ? "request["
                : entry.kind == Kind::kSql   ? "sql["
                                             : "dot[");
    text.append(entry.text).append("] ");
  }
  return text;
}

// Each case is typed line by line; what every line completes is shown after it, "|" apart, and
// what finish() gives at the end of the input after "$".
std::string gathered(const std::vector<std::string>& lines) {
  LineGatherer gatherer;
  std::string out;
  for (const std::string& line : lines) {
    out.append(describe(gatherer.take(line))).append(gatherer.gathering() ? "...|" : "|");
  }
  if (const auto rest = gatherer.finish(); !rest.empty()) out.append("$").append(describe(rest));
  return out;
}

TEST(InputTest, LinesBecomeRequestsDotCommandsAndStatements) {
  struct Case {
    std::vector<std::string> lines;
    std::string entries;
  };
  for (const Case& c : {
           Case{{"init", "Close", "eQuery~SELECT 1~all~"},
                "request[init] |request[Close] |request[eQuery~SELECT 1~all~] |"},
           // As it stands, spaces and all; a request only where the service finds its command.
           Case{{"eQuery~ SELECT 1 ~all~ "}, "request[eQuery~ SELECT 1 ~all~ ] |"},
           Case{{"SELECT 'a~b';"}, "sql[SELECT 'a~b';] |"},
           Case{{" eQuery~SELECT 1~all~"}, "...|$sql[ eQuery~SELECT 1~all~] "},
           Case{{".tables", "  .mode csv  "}, "dot[.tables] |dot[.mode csv] |"},
           Case{{"help", "EXIT;", " quit ; "}, "dot[.help] |dot[.exit] |dot[.quit] |"},
           Case{{"", "   ", "\t"}, "|||"},
           Case{{"SELECT 1;"}, "sql[SELECT 1;] |"},
           Case{{"SELECT", "  1", ";"}, "...|...|sql[SELECT\n  1\n;] |"},
           // A line ends as many statements as it holds; white space and comments between
           // them, and empty statements, are no statement.
           Case{{"SELECT 1; SELECT 2;"}, "sql[SELECT 1;] sql[ SELECT 2;] |"},
           Case{{"SELECT 1;;  ; -- done"}, "sql[SELECT 1;] |"},
           Case{{";"}, "|"},
           Case{{"SELECT 1; SELECT 2", ";"}, "...|sql[SELECT 1;] sql[ SELECT 2\n;] |"},
           // Semicolons of strings, quoted names, comments and trigger bodies end nothing.
           Case{{"SELECT 'a;", "b';"}, "...|sql[SELECT 'a;\nb';] |"},
           Case{{"SELECT \"x;\" FROM t; -- a;b"}, "sql[SELECT \"x;\" FROM t;] |"},
           Case{{"SELECT 1 /* ; */ ;"}, "sql[SELECT 1 /* ; */ ;] |"},
           Case{{"SELECT 1 -- ;", ";"}, "...|sql[SELECT 1 -- ;\n;] |"},
           Case{{"CREATE TRIGGER r AFTER INSERT ON t BEGIN", "  DELETE FROM t;", "END;"},
                "...|...|sql[CREATE TRIGGER r AFTER INSERT ON t BEGIN\n  DELETE FROM t;\nEND;] |"},
           // Inside a statement every line is SQL, whatever it looks like.
           Case{{"SELECT", "init", ".tables", "help", ";"},
                "...|...|...|...|sql[SELECT\ninit\n.tables\nhelp\n;] |"},
           Case{{"SELECT", "'~'", ";"}, "...|...|sql[SELECT\n'~'\n;] |"},
           // The input may end inside a statement: it is run as it is, unless it is empty.
           Case{{"SELECT 1"}, "...|$sql[SELECT 1] "},
           Case{{"SELECT 1;", "-- the end"}, "sql[SELECT 1;] |...|"},
           Case{{"/* never closed"}, "...|"},
           // A NUL does not hide the ";" after it.
           Case{{std::string("SELECT 'a\0b';", 13)},
                "sql[" + std::string("SELECT 'a\0b';", 13) + "] |"},
       }) {
    EXPECT_EQ(c.entries, gathered(c.lines)) << testing::PrintToString(c.lines);
  }
}

TEST(InputTest, DiscardForgetsTheStatementBegun) {
  LineGatherer gatherer;
  EXPECT_TRUE(gatherer.take("SELECT 'oops").empty());
  EXPECT_TRUE(gatherer.gathering());
  gatherer.discard();
  EXPECT_FALSE(gatherer.gathering());
  EXPECT_EQ("sql[SELECT 2;] ", describe(gatherer.take("SELECT 2;")));
}

TEST(InputTest, DotCommandWordsMayBeQuoted) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string line;
    std::variant<Words, std::string> words;
  };
  for (const Case& c : {
           Case{".mode csv", Words{".mode", "csv"}},
           Case{"  .tables\t ", Words{".tables"}},
           Case{".batch \"INSERT INTO t VALUES(?, 'x')\" my rows.csv",
                Words{".batch", "INSERT INTO t VALUES(?, 'x')", "my", "rows.csv"}},
           Case{".nullvalue ''", Words{".nullvalue", ""}},
           Case{".nullvalue '\"none\"'", Words{".nullvalue", "\"none\""}},
           Case{".connect a'b c'd", Words{".connect", "ab cd"}},
           Case{".schema 'x", std::string("a ' is never closed")},
           // Escapes as the sqlite3 shell reads them: in a bare word and in "...", not in '...'.
           Case{".separator \\t \"\\r\\n\"", Words{".separator", "\t", "\r\n"}},
           Case{".print '\\t' a\\ b", Words{".print", "\\t", "a b"}},
           Case{".print \"say \\\"hi\\\"\" \\101\\0 \\N \\\\",
                Words{".print", "say \"hi\"", std::string("A\0", 2), "N", "\\"}},
           Case{".print \"a\\\"", std::string("a \" is never closed")},
       }) {
    EXPECT_EQ(c.words, splitWords(c.line)) << c.line;
  }
}

TEST(InputTest, TheFirstWordOfSqlTellsAStatementFromAName) {
  struct Case {
    std::string text;
    std::string word;
    bool statement;
  };
  for (const Case& c : {
           Case{"select 1", "SELECT", true},
           Case{"  -- a note\n/* and */ WITH x AS (SELECT 1) SELECT * FROM x", "WITH", true},
           Case{"VALUES(1)", "VALUES", true},
           Case{"app", "APP", false},
           Case{"app.db", "APP", false},
           Case{"data/app", "DATA", false},
           Case{"(SELECT 1)", "", false},
           Case{"", "", false},
       }) {
    EXPECT_EQ(c.word, firstSqlWord(c.text)) << c.text;
    EXPECT_EQ(c.statement, beginsStatement(firstSqlWord(c.text))) << c.text;
  }
}

}  // namespace
}  // namespace velmora::cli
