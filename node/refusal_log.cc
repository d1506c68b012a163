/*
 * Keeps one entry per refused peer, under a mutex: refused() writes the first line and counts
 * repeats, and summarise() turns the counts into lines. No timer runs here, so a count waits until
 * a caller summarises.
 */
#include "node/refusal_log.h"

#include "node/log.h"

namespace velmora::node {
namespace {

using namespace std::chrono_literals;

// The peers whose refusals are counted one by one; those beyond share one count.
constexpr std::size_t kMostPeersCounted = 1024;
constexpr auto kSummaryEvery = 60s;

}  // namespace

RefusalLog::RefusalLog(std::string place, std::string short_place, std::string advice)
    : place_(std::move(place)), short_place_(std::move(short_place)), advice_(std::move(advice)) {}

void RefusalLog::refused(const std::string& peer, const std::string& why) {
  std::lock_guard lock(mutex_);
  std::string who = peer;
  // The shared entry comes on top of the 1024, so the map holds at most 1025; a peer already in it
  // keeps its own count.
  if (refused_.find(who) == refused_.end() && refused_.size() >= kMostPeersCounted) {
    who = "further hosts";
  }
  if (auto found = refused_.find(who); found != refused_.end()) {
    ++found->second.more;
    found->second.why = why;
    return;
  }
  refused_.emplace(who, Refusals{Clock::now(), why, 0});
  logLine("refused " + who + " at " + place_ + ": " + why + ". " + advice_ + "; what " + who +
          " tries next is counted, in a line a minute");
}

void RefusalLog::summarise(bool all) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  for (auto it = refused_.begin(); it != refused_.end();) {
    Refusals& refusals = it->second;
    if (!all && now - refusals.first < kSummaryEvery) {
      ++it;
      continue;
    }
    // Quiet since its last line: the peer is forgotten, which frees its place, and its next
    // refusal gets a full line again.
    if (refusals.more == 0) {
      it = refused_.erase(it);
      continue;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - refusals.first);
    logLine("refused " + std::to_string(refusals.more) + " more connection" +
            (refusals.more == 1 ? "" : "s") + " from " + it->first + " at " + short_place_ +
            " in " + std::to_string(seconds.count()) + " s; the last: " + refusals.why);
    // A new window starts without a new full line. Refused at 0, 5 and 9 s and summarised at 61 s,
    // a peer is told as 2 more in 61 s, then counts from 0.
    refusals = Refusals{now, refusals.why, 0};
    ++it;
  }
}

}  // namespace velmora::node
