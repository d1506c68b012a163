// One random stream of requests, valid and not, sent to the service and to a follower of a
// cluster in turn: every reply of the node must be the service's, byte for byte, but for the
// statements that a node refuses by its guard, whose replies must be such a refusal. The stream
// comes from a seed, printed with every difference; VELMORA_SEED=N repeats a stream,
// VELMORA_REQUESTS=N makes it longer, and VELMORA_TRACE=1 prints every request and its replies.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "node/guard.h"
#include "tests/harness.h"
#include "tests/replies.h"
#include "tests/requests.h"
#include "tests/target.h"

namespace velmora::test {
namespace {

using namespace std::string_literals;

constexpr int kTables = 3;

struct Step {
  std::vector<std::string> frames;  // one frame, but for a request of several
  // A statement that the node refuses, whose reply is compared only when both give the same.
  bool refusable = false;
};

class Stream {
 public:
  explicit Stream(std::uint64_t seed) : random_(seed) {}

  // The next steps: mostly one, two where a refusable statement needs a committing request
  // before it.
  std::vector<Step> next() {
    switch (pick(20)) {
      case 0:
        return {one(pick(4) ? "Connect~" + pick({"app", "other", "app", "third"})
                            : pick({"Close"s, "init"s}))};
      case 1:
        return {one("eQuery~" + pick({"CREATE TABLE "s, "CREATE TABLE IF NOT EXISTS "s}) + table() +
                    "(k INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB, n NUMERIC, u)~" +
                    fetch() + "~")};
      case 2:
        return {one("eQuery~DROP TABLE " + pick({""s, "IF EXISTS "s}) + table() + "~~")};
      case 3:
      case 4:
        return {one("eQuery~INSERT INTO " + table() +
                    "(i, r, s, b, n, u) VALUES(?, ?, ?, ?, ?, ?)~" + fetch() + "~" +
                    values(pick(10) ? 6 : 5 + 2 * pick(2)))};
      case 5:
        return {one("eQuery~INSERT INTO " + table() + "(i, r, s, b, n, u) VALUES(" + literal() +
                    ", " + literal() + ", " + literal() + ", " + literal() + ", " + literal() +
                    ", " + literal() + ")~" + fetch() + "~")};
      case 6:
        return batch();
      case 7:
        return {one(
            "eQuery~" +
            pick({"UPDATE "s + table() + " SET s = ?, r = r * 2 WHERE k % 3 = ?",
                  "DELETE FROM "s + table() + " WHERE k > ? AND i IS NOT ?",
                  "REPLACE INTO "s + table() + "(s, k) VALUES(?, " + std::to_string(pick(20)) + ")",
                  "UPDATE "s + table() + " SET i = i + 1 WHERE s < ? OR s > ?"}) +
            "~" + fetch() + "~" + values(2))};
      case 8:
      case 9:
        return {one("eQuery~SELECT " +
                    pick({"k, i, r, s, b, n, u, typeof(i), typeof(r), typeof(n), typeof(u)"s,
                          // quote(): a blob made text would hold a NUL, which a node cuts short.
                          "count(*), sum(i), total(r), max(s), min(b), group_concat(quote(n))"s,
                          "hex(b), length(s), quote(u)"s}) +
                    " FROM " + table() + " ORDER BY 1~" + fetch() + "~")};
      case 10:
        return {one("eQuery~SELECT " + literal() + ", " + literal() + ", " + literal() + "~" +
                    fetch() + "~")};
      case 11:
        return {
            one("eQuery~SELECT ?, typeof(?), ? + 0, CAST(? AS REAL)~" + fetch() + "~" + values(4))};
      case 12:
        return {one(
            pick({"eQuery~SELEC 1~all~"s, "eQuery~INSERT INTO~~"s, "eQuery~SELECT (~1~"s,
                  "eQuery~SELECT 1; SELECT 2~all~"s, "eQuery~SELECT * FROM nosuch~all~"s,
                  "eQuery~~all~"s, "eQuery~-- nothing~~"s, "eQuery~SELECT ?, ?~all~x"s,
                  "eQuery~SELECT 1~all~x,y"s, "eQuery~SELECT ?5~1~a"s, "eQuery~SELECT nosuch()~~"s,
                  "eQuery~SELECT a FROM t0~all~"s, "eQuery~SELECT 1\0~all~"s, "Connect~a\0b"s,
                  "eQuery~INSERT INTO t0(k) VALUES(1)~~"s,
                  "eQuery~SELECT abs(-9223372036854775807 - 1)~1~"s}))};
      case 13:
        return {pick({
            one(kUnknownCommands[pick(kUnknownCommands.size())]),
            one(kMissingFields[pick(kMissingFields.size())].first),
            one(kIllFormedUtf8[pick(kIllFormedUtf8.size())]),
            Step{{pick({"init"s, "Close"s, "eQuery~SELECT 1~all~"s}), "x"}},
        })};
      case 14:
        return {one("eQuery~" +
                    pick({"BEGIN"s, "BEGIN IMMEDIATE"s, "COMMIT"s, "ROLLBACK"s, "END"s,
                          "SAVEPOINT s"s, "RELEASE s"s, "ROLLBACK TO s"s}) +
                    "~" + fetch() + "~")};
      case 15:
        return {one("sQuery~" + pick({"ok.sql"s, "fail.sql"s, "missing.sql"s, "latin1.sql"s,
                                      "nul.sql"s, "."s}))};
      case 16:
        return {one("eQuery~SELECT k, s FROM " + table() + " WHERE s = ? OR k = ?~" + fetch() +
                    "~" + values(2))};
      case 17:
        return {one("mQuery~SELECT ?~x/^/y")};
      default:
        return refused();
    }
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  int pick(int n) { return static_cast<int>(pick(static_cast<std::size_t>(n))); }
  template <typename T>
  T pick(std::initializer_list<T> choices) {
    return *(choices.begin() + pick(choices.size()));
  }
  std::string pick(std::initializer_list<const char*> choices) {
    return *(choices.begin() + pick(choices.size()));
  }

  static Step one(std::string request) { return Step{{std::move(request)}}; }
  // Appended piece by piece: GCC 12 sees a false overlap (-Wrestrict) in a sum with a literal.
  std::string table() {
    std::string name = "t";
    name += std::to_string(pick(kTables));
    return name;
  }

  std::string fetch() {
    return pick({"all"s, "all"s, "1"s, ""s, "2"s, "0"s, "-1"s, " 3 "s, "x"s, "1.5"s,
                 "99999999999999999999"s});
  }

  // A value as a request carries it: text, which SQLite converts as the column's affinity says.
  std::string value() {
    switch (pick(4)) {
      case 0:
        return pick({"0"s, "-0"s, "1"s, "42"s, "9223372036854775807"s, "-9223372036854775808"s,
                     "9223372036854775808"s, "0.1"s, "1e308"s, "1e-320"s, "4.9e-324"s, "1e999"s,
                     "-1.5"s, " 7 "s, "0x10"s, "1.0"s, "3.0e2"s, "2.5e-1"s});
      case 1:
        return "";
      default: {
        std::string out;
        for (int i = pick(8); i > 0; --i) out += kTextPieces[pick(kTextPieces.size())];
        return out;
      }
    }
  }

  std::string values(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += ',';
      out += value();
    }
    return out;
  }

  // A value written in the SQL text, of every storage class.
  std::string literal() {
    return pick({"NULL"s,
                 "0"s,
                 "-1"s,
                 "9223372036854775807"s,
                 "-9223372036854775807 - 1"s,
                 "9223372036854775808"s,
                 "0.1"s,
                 "-0.0"s,
                 "1e308"s,
                 "1.7976931348623157e308"s,
                 "2.2250738585072014e-308"s,
                 "4.9e-324"s,
                 "1e-320"s,
                 "1e999"s,
                 "-1e999"s,
                 "123456789.123456789"s,
                 "1.0"s,
                 "100.0"s,
                 "3.14159265358979"s,
                 "'text'"s,
                 "''"s,
                 "'caf\xC3\xA9 \xF0\x9F\x98\x80'"s,
                 "'a\"b\\c'"s,
                 "'line\nbreak\ttab'"s,
                 "char(1, 31, 127)"s,
                 "x''"s,
                 "x'00ff10'"s,
                 "zeroblob(3)"s,
                 "CAST(x'ff' AS TEXT)"s,
                 "CAST(x'c3a9' AS TEXT)"s,
                 "1/0"s,
                 "10 % 3"s,
                 "7 / 2"s,
                 "7 / 2.0"s,
                 "printf('%.20f', 0.1)"s,
                 "upper('\xC3\xA9')"s});
  }

  std::vector<Step> batch() {
    std::string rows;
    bool first_wrong = false;
    for (int i = pick(6); i >= 0; --i) {
      const int count = pick(12) ? 3 : 2 + 2 * pick(2);
      if (rows.empty()) first_wrong = count != 3;
      rows += (rows.empty() ? "" : "/^/") + values(count);
    }
    // Never k: at the largest rowid, SQLite picks the next one at random.
    Step step = one("mQuery~INSERT INTO " + table() + "(i, s, " + pick({"u"s, "n"s}) +
                    ") VALUES(?, ?, ?)~" + rows);
    if (!first_wrong) return {step};
    // Whether the refused first row left a transaction open.
    return {step, one("eQuery~ROLLBACK~~")};
  }

  // A statement that a node refuses, between requests that commit whatever is pending: the
  // service runs the refused statement, whose success would commit what an earlier failure
  // left pending there only, and whose failure may leave rows of its own pending there only.
  // Each leaves nothing that a later request reads.
  std::vector<Step> refused() {
    Step step{{pick({
                  "eQuery~SELECT ?, length(?)~all~a\0b,x"s,
                  "eQuery~SELECT ?~1~\0"s,
                  "mQuery~INSERT INTO junk(a) VALUES(?)~x/^/a\0b"s,
                  "eQuery~INSERT INTO junk(a) VALUES(?) RETURNING a~all~r"s,
                  "mQuery~INSERT INTO junk(a) VALUES(?) RETURNING a~x/^/y"s,
                  "eQuery~VACUUM~~"s,
                  "eQuery~REINDEX~~"s,
                  "eQuery~PRAGMA cache_size = 100~~"s,
                  "eQuery~PRAGMA journal_size_limit = 1000~all~"s,
                  "eQuery~ATTACH ':memory:' AS m~~"s,
                  "eQuery~DETACH m~~"s,
                  "eQuery~CREATE TABLE IF NOT EXISTS junk_dates(d DATETIME)~~"s,
                  "eQuery~SELECT 1 AS " + std::string(4100, 'c') + "~1~",
              })},
              true};
    return {one("eQuery~SELECT 1~~"), step, one("eQuery~SELECT 1~~")};
  }

  std::mt19937_64 random_;
};

// Whether `reply` is a node's refusal, by one of the reasons of its guard.
bool isRefusal(const std::string& reply) {
  if (!reply.starts_with("\"Error: ")) return false;
  for (const node::RefusedForm& form : node::refusedForms()) {
    if (reply.ends_with(std::string(form.reason) + "\"")) return true;
  }
  return false;
}

std::uint64_t chosenSeed() {
  if (const char* text = std::getenv("VELMORA_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

int requestCount() {
  if (const char* text = std::getenv("VELMORA_REQUESTS")) return std::atoi(text);
  return 1500;
}

void writeScripts() {
  writeFile("ok.sql",
            "CREATE TABLE IF NOT EXISTS junk(a);\nINSERT INTO junk VALUES('script');\n"
            "SELECT * FROM junk;\n");
  writeFile("fail.sql", "INSERT INTO junk VALUES(1);\nINSERT INTO nosuch VALUES(2);\n");
  writeFile("latin1.sql", "SELECT 'caf\xE9';");
  writeFile("nul.sql", "SELECT 1;\0SELECT 2;"s);
}

TEST(SameRepliesTest, TheServiceAndANodeAnswerOneStreamAlike) {
  const std::uint64_t seed = chosenSeed();
  std::printf("same replies: seed %llu\n", static_cast<unsigned long long>(seed));
  // The node's directory is made last, so that it is the working directory of both, where
  // the scripts are.
  std::unique_ptr<ProtocolTarget> service = startService();
  std::unique_ptr<ProtocolTarget> node = startNode();
  ASSERT_EQ("", node->setUpError());
  writeScripts();
  // A table for the refused statements, which no other request reads.
  for (ProtocolTarget* target : {service.get(), node.get()}) {
    for (const char* name : {"app", "other", "third"}) {
      ASSERT_EQ("true", target->request("Connect~"s + name));
      ASSERT_EQ("true", target->request("eQuery~CREATE TABLE junk(a)~~"));
    }
  }

  Stream stream(seed);
  // Every request and both its replies, for a look at what led to a difference.
  const bool trace = std::getenv("VELMORA_TRACE") != nullptr;
  const auto send = [](ProtocolTarget& target, const Step& step) {
    return step.frames.size() == 1 ? target.request(step.frames[0])
                                   : target.requestFrames(step.frames);
  };
  int differences = 0;
  int refusals = 0;
  int compared = 0;
  for (int n = 0; n < requestCount() && differences < 5;) {
    for (const Step& step : stream.next()) {
      ++n;
      const std::string expected = send(*service, step);
      const std::string reply = send(*node, step);
      if (trace) {
        std::printf("%d %s\n  %s\n  %s\n", n, ::testing::PrintToString(step.frames).c_str(),
                    expected.c_str(), reply.c_str());
      }
      if (reply == expected) {
        ++compared;
        continue;
      }
      if (step.refusable && isRefusal(reply)) {
        ++refusals;
        continue;
      }
      ++differences;
      ADD_FAILURE() << "seed " << seed << ", request " << n << ": "
                    << ::testing::PrintToString(step.frames) << "\n  the service: " << expected
                    << "\n  the node:    " << reply;
    }
  }
  std::printf("same replies: %d alike, %d refused by the node\n", compared, refusals);
  EXPECT_GT(refusals, 0) << "seed " << seed;
}

}  // namespace
}  // namespace velmora::test
