// The lines that tell of peers refused at one of the node's ports: the first refusal of a peer
// is one line, with why and what to do; what the same peer tries in the next minute is counted
// and told in one line at the end of the minute, or when the log is summarised whole, so that a
// peer that tries again and again fills no log. Safe to use from several threads.
#ifndef VELMORA_NODE_REFUSAL_LOG_H_
#define VELMORA_NODE_REFUSAL_LOG_H_

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace velmora::node {

class RefusalLog {
 public:
  // `place` is where, as the first line of a peer names it ("the engine's port 10.0.0.1:9001"),
  // `short_place` as its count does ("the engine's port"); `advice` says what a peer needs.
  RefusalLog(std::string place, std::string short_place, std::string advice);

  // `peer` (an address, or a description where none is known) was refused for `why`.
  void refused(const std::string& peer, const std::string& why);
  // Tells the counts of the peers whose minute has passed, or, with `all`, of every peer.
  void summarise(bool all);

 private:
  using Clock = std::chrono::steady_clock;
  struct Refusals {
    Clock::time_point first;
    std::string why;
    int more = 0;
  };

  const std::string place_;
  const std::string short_place_;
  const std::string advice_;
  std::mutex mutex_;
  // By peer: the attempts refused since the last line told of it.
  std::map<std::string, Refusals> refused_;
};

}  // namespace velmora::node

#endif  // VELMORA_NODE_REFUSAL_LOG_H_
