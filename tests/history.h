// What the clients of a cluster under faults were told about their writes, and a checker of that
// record against the rows every node holds at the end: every acknowledged write is there,
// nothing that was refused outright is, and every node holds the same rows in one order, which
// agrees with the order in which the writes were acknowledged.
//
// The clients only record and the checker only reads the record and the nodes' rows, so that a
// fault of the harness that runs the cluster cannot hide one of the cluster.
#ifndef VELMORA_TESTS_HISTORY_H_
#define VELMORA_TESTS_HISTORY_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

using HistoryClock = std::chrono::steady_clock;

// One request of one client: it inserts the values first .. first + count - 1, each a row of its
// own, in one request.
struct Write {
  int client = 0;
  int node = 0;  // the node it was sent through
  std::int64_t first = 0;
  std::int64_t count = 1;
  // The reply's text; a request that got no reply has "<" and the client's failure ">".
  std::string reply{};
  HistoryClock::time_point sent{};
  HistoryClock::time_point answered{};
  // When it was sent by the wall clock, which the cluster's engines also read.
  std::chrono::system_clock::time_point sent_at{};
};

// Each client appends to its own list only, so that clients need no lock; the lists are read once
// the clients have stopped.
class History {
 public:
  explicit History(int clients) : lists_(static_cast<std::size_t>(clients)) {}
  std::vector<Write>& of(int client) { return lists_.at(static_cast<std::size_t>(client)); }
  std::vector<Write> writes() const;

 private:
  std::vector<std::vector<Write>> lists_;
};

// What a reply told its client about the write.
enum class Told {
  kDone,     // "true"
  kNotDone,  // an error that says the request did not run
  kMaybe,    // an error that says it may have run, or no reply at all
  kUnclear,  // anything else: the client cannot tell what became of its write
};
Told toldBy(const std::string& reply);

// A node's rows of the table the writes go to, (id, value) in the order of id, which the
// database gives in the order the rows were inserted.
struct NodeRows {
  int node = 0;
  std::string error{};  // why they could not be read
  std::vector<std::pair<std::int64_t, std::int64_t>> rows{};
};

// What is wrong with the history, one line each; empty when nothing is. `cut_off` are the nodes
// that could not reach the others for a while, whose clients may be told there was no leader
// while the others were served.
std::vector<std::string> checkHistory(const std::vector<Write>& writes,
                                      const std::vector<NodeRows>& nodes,
                                      const std::vector<int>& cut_off = {});

// The first write sent at `since` or later that was acknowledged, but for those sent through
// node `excluded` (0: none).
std::optional<Write> firstAcknowledgedFrom(const std::vector<Write>& writes,
                                           HistoryClock::time_point since, int excluded = 0);

}  // namespace velmora::test

#endif  // VELMORA_TESTS_HISTORY_H_
