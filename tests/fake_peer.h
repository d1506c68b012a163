// Something on a free loopback port that answers in place of the service, or of a node of a
// cluster, as its clients see it.
#ifndef VELMORA_TESTS_FAKE_PEER_H_
#define VELMORA_TESTS_FAKE_PEER_H_

#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

namespace velmora::test {

// Answers `replies` in turn, then `then` to every request after them; or, by its kind, takes
// requests and answers none, or ends as soon as it has one.
class FakePeer {
 public:
  enum class Kind { kAnswers, kSilent, kEndsWithRequest };
  explicit FakePeer(std::vector<std::string> replies, std::string then = "true",
                    Kind kind = Kind::kAnswers);
  ~FakePeer() { stop(); }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  // Ends the peer, its socket closed; every request it received.
  const std::vector<std::string>& stop();

 private:
  void serve();

  std::vector<std::string> replies_;
  std::string then_;
  Kind kind_;
  zmq::context_t context_;
  zmq::socket_t socket_;
  std::string endpoint_;
  // Written by the peer's thread only, and read once it has ended.
  std::vector<std::string> received_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A node's reply, a JSON string, to a request that it held while the cluster had no leader.
std::string noLeaderReply();

}  // namespace velmora::test

#endif  // VELMORA_TESTS_FAKE_PEER_H_
