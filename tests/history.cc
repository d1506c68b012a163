/*
 * Turns a record of client writes and the rows read from the nodes into fault lines. Node contents
 * are compared first, against the first node that could be read; that node's rows then stand for
 * the cluster in what follows. Each row is assigned to the write whose value range holds it, which
 * gives a write a count of rows and a span of ids. Those spans are checked against what the reply
 * claimed, then against the times of sending and answering. The order and leader checks use just
 * the acknowledged writes whose rows were found, so the spans must be filled before them.
 */
#include "tests/history.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

namespace velmora::test {
namespace {

// A history gone wrong can have thousands of faults; the first few tell what happened.
constexpr std::size_t kMostFaults = 20;
constexpr std::size_t kReplyShown = 160;

// Holds at most 21 lines: 20 faults, then one closing line. Once that line is in, the size matches
// neither branch of add(), so further faults are dropped.
class Faults {
 public:
  void add(std::string line) {
    if (lines_.size() < kMostFaults) {
      lines_.push_back(std::move(line));
    } else if (lines_.size() == kMostFaults) {
      lines_.push_back("... and more");
    }
  }
  // Moves the lines out, so it belongs at the end of a check, after the last add().
  std::vector<std::string> take() { return std::move(lines_); }

 private:
  std::vector<std::string> lines_;
};

// With first 10 and count 3 the range reads "3 rows 10..12"; a single row shows just its value. A
// reply cut at kReplyShown ends in "...".
std::string describe(const Write& write) {
  std::string text = "client " + std::to_string(write.client) + "'s write of ";
  text += write.count == 1 ? std::to_string(write.first)
                           : std::to_string(write.count) + " rows " + std::to_string(write.first) +
                                 ".." + std::to_string(write.first + write.count - 1);
  std::string reply = write.reply.substr(0, kReplyShown);
  if (reply.size() < write.reply.size()) reply += "...";
  return text + " through node " + std::to_string(write.node) + " (told " + reply + ")";
}

std::string row(const std::pair<std::int64_t, std::int64_t>& entry) {
  std::string text = "(";
  text.append(std::to_string(entry.first)).append(", ").append(std::to_string(entry.second));
  return text.append(")");
}

// Reports the first difference and nothing after it, since one missing row shifts all that follow.
// Passing both ends to std::mismatch lets either list be the shorter one, whose side then reads
// "none".
void compareNodes(const NodeRows& reference, const NodeRows& other, Faults& faults) {
  const auto& a = reference.rows;
  const auto& b = other.rows;
  const auto [left, right] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (left == a.end() && right == b.end()) return;
  const std::size_t at = static_cast<std::size_t>(left - a.begin());
  faults.add("node " + std::to_string(reference.node) + " holds " + std::to_string(a.size()) +
             " rows and node " + std::to_string(other.node) + " " + std::to_string(b.size()) +
             "; from row " + std::to_string(at + 1) + " on, node " +
             std::to_string(reference.node) + " has " + (left == a.end() ? "none" : row(*left)) +
             " and node " + std::to_string(other.node) + " " +
             (right == b.end() ? "none" : row(*right)));
}

}  // namespace

// Joins the lists client by client, so the result is not in order of time; checks that need such
// an order sort for themselves.
std::vector<Write> History::writes() const {
  std::vector<Write> all;
  for (const std::vector<Write>& list : lists_) all.insert(all.end(), list.begin(), list.end());
  return all;
}

// The order of the tests matters: a reply containing both "may have run" and "did not run" counts
// as kMaybe, the weaker claim. The error prefix includes the opening quote of the JSON string.
Told toldBy(const std::string& reply) {
  if (reply == "true") return Told::kDone;
  if (reply.starts_with("<")) return Told::kMaybe;
  if (!reply.starts_with("\"Error: ")) return Told::kUnclear;
  if (reply.find("may have run") != std::string::npos) return Told::kMaybe;
  if (reply.find("did not run") != std::string::npos) return Told::kNotDone;
  // A change that the statement budget stopped: its transaction, and every change of it, is gone.
  if (reply.find("was rolled back") != std::string::npos) return Told::kNotDone;
  return Told::kUnclear;
}

std::vector<std::string> checkHistory(const std::vector<Write>& writes,
                                      const std::vector<NodeRows>& nodes,
                                      const std::vector<int>& cut_off) {
  Faults faults;
  const NodeRows* reference = nullptr;
  for (const NodeRows& node : nodes) {
    if (!node.error.empty()) {
      faults.add("node " + std::to_string(node.node) + "'s rows cannot be read: " + node.error);
    } else if (!reference) {
      reference = &node;
    }
  }
  if (!reference) {
    faults.add("no node's rows could be read");
    return faults.take();
  }
  // Compared by address, so that the reference is not held against itself; unreadable nodes
  // already have their fault.
  for (const NodeRows& node : nodes) {
    if (node.error.empty() && &node != reference) compareNodes(*reference, node, faults);
  }

  // Every value belongs to one write: the clients' ranges do not overlap.
  std::map<std::int64_t, std::size_t> by_first;
  for (std::size_t i = 0; i < writes.size(); ++i) by_first[writes[i].first] = i;
  // low and high start at opposite extremes so that the first row sets both. They mean something
  // only while present is above zero.
  struct Span {
    std::int64_t present = 0;
    std::int64_t low = std::numeric_limits<std::int64_t>::max();
    std::int64_t high = std::numeric_limits<std::int64_t>::min();
  };
  std::vector<Span> spans(writes.size());
  std::unordered_set<std::int64_t> seen;
  for (const auto& entry : reference->rows) {
    const auto& [id, value] = entry;
    // A repeated value is still counted below, so its write can end up with more rows than it
    // sent.
    if (!seen.insert(value).second) faults.add("row " + row(entry) + " holds a value twice");
    // The candidate is the last write starting at or below the value. With writes 1..3 and 10..11,
    // value 3 finds the first; value 5 finds it too but is past its end, and value 0 has none
    // before it.
    auto found = by_first.upper_bound(value);
    if (found == by_first.begin() ||
        value >= writes[std::prev(found)->second].first + writes[std::prev(found)->second].count) {
      faults.add("row " + row(entry) + " holds a value that no client sent");
      continue;
    }
    Span& span = spans[std::prev(found)->second];
    ++span.present;
    span.low = std::min(span.low, id);
    span.high = std::max(span.high, id);
  }

  std::vector<std::size_t> acknowledged;
  std::vector<std::size_t> present;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const Write& write = writes[i];
    const Span& span = spans[i];
    const Told told = toldBy(write.reply);
    if (told == Told::kUnclear) {
      faults.add(describe(write) + ": the reply says neither that it ran nor whether it may have");
    }
    // A write is all or nothing whatever its reply, so kMaybe allows either but not a part. Whole
    // writes must also have adjacent ids: three rows at 5, 6 and 8 span four ids, so something
    // came between.
    if (span.present != 0 && span.present != write.count) {
      faults.add(describe(write) + ": " + std::to_string(span.present) + " of its rows are there");
    } else if (span.present != 0 && span.high - span.low + 1 != write.count) {
      faults.add(describe(write) + ": other rows came between its rows");
    }
    if (told == Told::kDone && span.present < write.count) {
      faults.add(describe(write) + ": acknowledged, but missing");
    }
    if (told == Told::kNotDone && span.present > 0) {
      faults.add(describe(write) + ": told it did not run, but its rows are there");
    }
    if (told == Told::kDone && span.present > 0) acknowledged.push_back(i);
    if (span.present > 0) present.push_back(i);
  }

  // One order: a write sent after another was acknowledged comes after it.
  std::sort(acknowledged.begin(), acknowledged.end(),
            [&](std::size_t a, std::size_t b) { return writes[a].answered < writes[b].answered; });
  std::sort(present.begin(), present.end(),
            [&](std::size_t a, std::size_t b) { return writes[a].sent < writes[b].sent; });
  std::size_t next = 0;
  std::optional<std::size_t> latest;  // of those acknowledged so far, the one that comes last
  // Both lists are in order of time, so next never moves back. Of the writes answered strictly
  // before this one was sent, comparing with the highest id suffices: if that id is 10 and this
  // write starts at 8, the order is broken. Writes that overlap in time are free to land either
  // way.
  for (const std::size_t later : present) {
    for (; next < acknowledged.size() && writes[acknowledged[next]].answered < writes[later].sent;
         ++next) {
      if (!latest || spans[acknowledged[next]].high > spans[*latest].high) {
        latest = acknowledged[next];
      }
    }
    if (latest && spans[later].low < spans[*latest].high) {
      faults.add(describe(writes[later]) + " was sent after " + describe(writes[*latest]) +
                 " was acknowledged, but comes before it");
    }
  }

  // While the cluster served a write, it had a leader: a node that reaches it cannot truly
  // have told a write sent before that one, and answered after, that there was none.
  std::vector<const Write*> served;
  for (const std::size_t i : acknowledged) served.push_back(&writes[i]);
  std::sort(served.begin(), served.end(),
            [](const Write* a, const Write* b) { return a->sent < b->sent; });
  // From each on, the one answered first.
  std::vector<const Write*> first_answered(served.size());
  for (std::size_t i = served.size(); i-- > 0;) {
    first_answered[i] =
        i + 1 < served.size() && first_answered[i + 1]->answered < served[i]->answered
            ? first_answered[i + 1]
            : served[i];
  }
  // Only that answer says anything of the cluster: one that this node's engine failed before the
  // request ran is about the node, and may come while the others serve.
  for (const Write& write : writes) {
    if (toldBy(write.reply) != Told::kNotDone ||
        write.reply.find("has no leader") == std::string::npos ||
        std::find(cut_off.begin(), cut_off.end(), write.node) != cut_off.end()) {
      continue;
    }
    // Finds the first served write sent strictly after this one. A fault needs it, or one after
    // it, to be answered before this one was: for a refusal sent at 10 and answered at 30, a write
    // served from 12 to 20 contradicts it, one from 12 to 35 does not.
    const auto later = std::upper_bound(
        served.begin(), served.end(), write.sent,
        [](HistoryClock::time_point sent, const Write* other) { return sent < other->sent; });
    if (later == served.end()) continue;
    const Write& other = *first_answered[static_cast<std::size_t>(later - served.begin())];
    if (other.answered < write.answered) {
      faults.add(describe(write) + ", though " + describe(other) +
                 ", sent after it, was acknowledged before that answer");
    }
  }
  return faults.take();
}

// "First" goes by the time of the answer, not of sending; on a tie the one earlier in the list
// stays. Empty when no write qualifies.
std::optional<Write> firstAcknowledgedFrom(const std::vector<Write>& writes,
                                           HistoryClock::time_point since, int excluded) {
  std::optional<Write> first;
  for (const Write& write : writes) {
    if (write.sent < since || write.node == excluded || toldBy(write.reply) != Told::kDone) {
      continue;
    }
    if (!first || write.answered < first->answered) first = write;
  }
  return first;
}

}  // namespace velmora::test
