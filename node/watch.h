// What this node knows of the cluster's leader, kept fresh by a thread of its own that asks the
// engines, and this node's entry in the cluster's list of front ends, where the others find the
// peer endpoint to forward their requests to, and the CURVE key it speaks with.
#ifndef VELMORA_NODE_WATCH_H_
#define VELMORA_NODE_WATCH_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "node/credentials.h"

namespace velmora::node {

struct LeaderView {
  // 0 while no leader is known.
  std::uint64_t id = 0;
  // The leader's engine, HOST:PORT.
  std::string engine;
  // The leader's peer endpoint, where requests are forwarded, and its CURVE public key (empty on a
  // plain network); empty until they are known.
  std::string endpoint;
  std::string key;
  // Whether the leader is this node.
  bool self = false;
};

struct WatchSettings {
  std::uint64_t id = 0;
  std::string engine;    // this node's engine, as this node reaches it (see nodeAddress)
  std::string endpoint;  // this node's front end, as status tells it
  std::string peer;      // this node's peer endpoint, as the others reach it
  // Other engines to ask when this node's own does not answer: the addresses --join named.
  std::vector<std::string> seeds;
  // What the other hosts' engines take, or none on a plain network.
  const ClusterCredentials* credentials = nullptr;
  std::chrono::milliseconds interval{100};
};

class ClusterWatch {
 public:
  // Where the watch tells of a new view, one empty message each time: a PAIR socket connects.
  static constexpr const char* kNotices = "inproc://velmora-node-watch";

  ClusterWatch(WatchSettings settings, zmq::context_t& context);
  ~ClusterWatch();
  ClusterWatch(const ClusterWatch&) = delete;
  ClusterWatch& operator=(const ClusterWatch&) = delete;

  void start();
  void stop();

  LeaderView view() const;
  // Changes whenever the leader in the view does.
  const std::atomic<std::uint64_t>& leadership() const { return leadership_; }
  // Asks the engines again now, rather than at the next interval: a leader refused a request.
  void refresh();

 private:
  void run();
  void poll();
  // Writes this node's entry in the list through `leader`; whether it holds it now.
  bool enter(const LeaderView& leader);
  // Reads the leader's peer endpoint and key into `view`, from its entry.
  void readPeer(LeaderView& view);

  WatchSettings settings_;
  zmq::socket_t notices_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool asked_ = false;
  LeaderView view_;
  std::atomic<std::uint64_t> leadership_{0};
  // The leader this node's endpoint was last written through.
  std::uint64_t registered_with_ = 0;
  std::vector<std::string> members_;
  int polls_ = 0;
  // The leader whose entry was last told to name no peer endpoint.
  std::uint64_t told_no_peer_ = 0;
  std::thread thread_;
};

}  // namespace velmora::node

#endif  // VELMORA_NODE_WATCH_H_
