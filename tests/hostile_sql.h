// A seeded stream of requests whose SQL is made to slip past a guard: pragmas of any name and
// value, ATTACH and its kin, changes that return rows, CTEs that write, triggers, views, declared
// types, savepoints and transactions, maintenance statements, and long or odd texts, as queries,
// batches and scripts. The same seed gives the same stream.
#ifndef VELMORA_TESTS_HOSTILE_SQL_H_
#define VELMORA_TESTS_HOSTILE_SQL_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velmora::test {

class HostileSql {
 public:
  struct Request {
    std::string text;
    // A form that may never succeed (ATTACH, VACUUM, a change that returns rows, a column of a
    // type the engine converts): its reply must be an error.
    bool must_fail = false;
    // For an sQuery: the text of the script file it names, which the sender writes first.
    std::string script;
  };

  // The database the stream works in; it never names any other but `name` + "2".
  HostileSql(std::uint32_t seed, std::string name);

  Request next();

  // The name of the script file that an sQuery of the stream reads.
  static constexpr const char* kScriptFile = "hostile.sql";

 private:
  struct Statement {
    std::string sql;
    bool must_fail = false;
  };

  // Connect~name, then the tables that the statements use.
  Request opening(const std::string& name);

  int pick(int n);
  bool chance(int percent);
  const std::string& choose(const std::vector<std::string>& items);
  std::string mixCase(std::string text);

  std::string table();
  std::string type();
  std::string literal();
  std::string fetch();
  // `count` values for a request, comma-separated, as the protocol writes them.
  std::string values(int count);

  Statement statement();
  Statement pragma();
  Statement attach();
  Statement returning();
  Statement cteWrite();
  Statement trigger();
  Statement view();
  Statement typedTable();
  Statement transaction();
  Statement maintenance();
  Statement data();
  Statement odd();

  std::mt19937 random_;
  std::string name_;
  int made_ = 0;  // tables made with names of their own
  bool opened_ = false;
  std::vector<Request> pending_;
};

}  // namespace velmora::test

#endif  // VELMORA_TESTS_HOSTILE_SQL_H_
