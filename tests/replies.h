// Replies of the service that tests of several kinds expect, as the JSON texts sent.
#ifndef VELMORA_TESTS_REPLIES_H_
#define VELMORA_TESTS_REPLIES_H_

#include <string>

namespace velmora::test {

inline const std::string kAlive = R"("Velmora Running")";
inline const std::string kUnknown =
    R"("Error: unknown command; the commands are init, Close, Connect~name, )"
    R"(eQuery~sql~fetch~values, mQuery~sql~rows and sQuery~path")";
inline const std::string kNotUtf8 = R"("Error: the request is not valid UTF-8")";
inline const std::string kMultipart = R"("Error: a request must be a single frame")";
inline const std::string kNotACount =
    R"("Error: the fetch mode must be all, 1, empty or a row count")";
// Close or a statement with no database open, and a statement after Close.
inline const std::string kNoneOpen =
    R"("Error: no database is open; send Connect~name to open one")";
inline const std::string kClosed =
    R"("Error: the database is closed; send Connect~name to open one")";

// A node's refusals of what its engine cannot run, quoting the reasons that docs/replicated.md
// lists.
inline const std::string kNodeRefusesReturning =
    R"("Error: the cluster cannot run a change that returns rows: the engine would answer with )"
    R"(rows of a change it never commits; send the change alone, then read what it made )"
    R"x((SELECT last_insert_rowid(), say)")x";
inline const std::string kNodeRefusesUri =
    R"("Error: a database name that starts with \"file:\" is taken as a URI by the cluster's )"
    R"(engine; choose another name")";
// `where` as the refusal names the value: "value 2", "row 3 value 1".
inline std::string nodeRefusesNul(const std::string& where) {
  return "\"Error: the cluster cannot take " + where +
         ", which holds a NUL character: the engine would cut the value short at the NUL\"";
}

}  // namespace velmora::test

#endif  // VELMORA_TESTS_REPLIES_H_
