// The checker of a cluster's history finds each kind of fault it is there to find, in a history
// small enough to read, and none in the same history when nothing is wrong.
#include "tests/history.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// toldBy needs the leading quote and "Error: " as well as the phrase "may have run" to read this
// as kMaybe.
constexpr const char* kMaybe =
    "\"Error: the cluster's leader went away while it had the request; it may have run or not, "
    "so check before sending it again\"";
// "did not run" makes this kNotDone, and "has no leader" is what the leader check looks for;
// without either phrase the cases on that check would prove nothing.
constexpr const char* kNoLeader =
    "\"Error: the cluster has no leader: an election may be under way, or this node cannot reach "
    "most of the cluster; the request did not run, so send it again\"";

// The checker only compares times with one another, so a fixed base gives the same history on each
// run without reading the clock.
HistoryClock::time_point at(std::chrono::milliseconds offset) {
  return HistoryClock::time_point{} + 1h + offset;
}

Write written(int client, int node, std::int64_t first, std::int64_t count, const char* reply,
              std::chrono::milliseconds sent, std::chrono::milliseconds answered) {
  return {.client = client,
          .node = node,
          .first = first,
          .count = count,
          .reply = reply,
          .sent = at(sent),
          .answered = at(answered)};
}

struct Recorded {
  std::vector<Write> writes;
  std::vector<NodeRows> nodes;
  std::vector<int> cut_off;
};

// Client 0 writes 10 and then 11, which may have run; client 1 a batch of 20..22 once 10 was
// acknowledged, and then 30, which did not run.
Recorded sound() {
  Recorded history;
  history.writes = {
      written(0, 2, 10, 1, "true", 0ms, 5ms),
      written(1, 3, 20, 3, "true", 10ms, 20ms),
      written(0, 2, 11, 1, kMaybe, 30ms, 40ms),
      written(1, 3, 30, 1, kNoLeader, 30ms, 3000ms),
  };
  // The batch has ids 2..4 without a gap and comes after 10. 11 and 30 are absent, which their
  // replies allow.
  const std::vector<std::pair<std::int64_t, std::int64_t>> rows = {
      {1, 10}, {2, 20}, {3, 21}, {4, 22}};
  // Each node gets its own copy, so a case can change one node alone; nodes[1] is node 2.
  for (int node = 1; node <= 3; ++node) history.nodes.push_back({.node = node, .rows = rows});
  return history;
}

// Changes all nodes alike, so that they still agree and the fault found comes from the writes, not
// from a difference between nodes.
void onEveryNode(
    Recorded& history,
    const std::function<void(std::vector<std::pair<std::int64_t, std::int64_t>>&)>& change) {
  for (NodeRows& node : history.nodes) change(node.rows);
}

// Client 2 writes 40 through node 1 while client 1 waits to be told that 30 did not run.
void servedMeanwhile(Recorded& history) {
  // Sent at 50 ms, after 30 was sent at 30 ms, and answered at 60 ms, long before 30 was answered
  // at 3000 ms.
  history.writes.push_back(written(2, 1, 40, 1, "true", 50ms, 60ms));
  // The row comes last, so the acknowledged write is neither missing nor out of order.
  onEveryNode(history, [](auto& rows) { rows.emplace_back(5, 40); });
}

// Each case starts from a fresh sound() and makes one change. An expected fault need only be among
// the lines found, as one change can cause several: a batch in part is also reported as
// acknowledged, but missing. An empty fault asks for no lines at all.
TEST(HistoryTest, FindsEachFault) {
  using Rows = std::vector<std::pair<std::int64_t, std::int64_t>>;
  const struct {
    const char* what;
    std::function<void(Recorded&)> change;
    const char* fault;  // a part of a line expected; empty: none at all
  } cases[] = {
      {"nothing wrong", [](Recorded&) {}, ""},
      {"a write that may have run, there",
       [](Recorded& h) { onEveryNode(h, [](Rows& rows) { rows.emplace_back(5, 11); }); }, ""},
      {"a node behind the others", [](Recorded& h) { h.nodes[1].rows.pop_back(); },
       "node 1 holds 4 rows and node 2 3; from row 4 on, node 1 has (4, 22) and node 2 none"},
      {"a node that cannot be read", [](Recorded& h) { h.nodes[2] = {.node = 3, .error = "gone"}; },
       "node 3's rows cannot be read: gone"},
      {"an acknowledged write lost",
       [](Recorded& h) { onEveryNode(h, [](Rows& rows) { rows.erase(rows.begin()); }); },
       "client 0's write of 10 through node 2 (told true): acknowledged, but missing"},
      {"a write that did not run, there",
       [](Recorded& h) { onEveryNode(h, [](Rows& rows) { rows.emplace_back(5, 30); }); },
       "told it did not run, but its rows are there"},
      {"a batch in part", [](Recorded& h) { onEveryNode(h, [](Rows& rows) { rows.pop_back(); }); },
       "client 1's write of 3 rows 20..22 through node 3 (told true): 2 of its rows are there"},
      {"a batch with another write inside",
       [](Recorded& h) {
         // 11 takes id 3, so the batch spans 2..5, which is 5 - 2 + 1 = 4 ids for 3 rows.
         onEveryNode(h, [](Rows& rows) { rows = {{1, 10}, {2, 20}, {3, 11}, {4, 21}, {5, 22}}; });
       },
       "other rows came between its rows"},
      {"a write before one acknowledged before it was sent",
       [](Recorded& h) {
         // 10 was acknowledged at 5 ms and the batch sent at 10 ms, yet the batch's lowest id 1 is
         // below 10's id 4.
         onEveryNode(h, [](Rows& rows) { rows = {{1, 20}, {2, 21}, {3, 22}, {4, 10}}; });
       },
       "was sent after client 0's write of 10 through node 2 (told true) was acknowledged, but "
       "comes before it"},
      {"a value no client sent",
       [](Recorded& h) { onEveryNode(h, [](Rows& rows) { rows.emplace_back(5, 99); }); },
       "row (5, 99) holds a value that no client sent"},
      {"a reply that does not say what became of the write",
       [](Recorded& h) { h.writes[2].reply = "\"Error: database is locked\""; },
       "the reply says neither that it ran nor whether it may have"},
      {"no leader, while a write sent later was served", servedMeanwhile,
       "client 1's write of 30 through node 3 (told \"Error: the cluster has no leader"},
      {"no leader on a node cut off, while the others served",
       [](Recorded& h) {
         // The same history as in the case before, so cut_off alone makes the fault go away.
         servedMeanwhile(h);
         h.cut_off = {3};
       },
       ""},
  };
  for (const auto& c : cases) {
    Recorded history = sound();
    c.change(history);
    const std::vector<std::string> faults =
        checkHistory(history.writes, history.nodes, history.cut_off);
    std::string found;
    for (const std::string& fault : faults) found += fault + "\n";
    if (std::string(c.fault).empty()) {
      EXPECT_EQ("", found) << c.what;
    } else {
      EXPECT_NE(std::string::npos, found.find(c.fault)) << c.what << ": " << found;
    }
  }
}

}  // namespace
}  // namespace velmora::test
