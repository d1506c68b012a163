// The node target: a follower of a cluster made in the test's own directory, so that every
// statement is forwarded to the leader and a script's relative path is read where the test
// wrote it.
#include <chrono>
#include <stdexcept>
#include <zmq.hpp>

#include "tests/cluster.h"
#include "tests/harness.h"
#include "tests/target.h"
#include "velmora/client.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// Longer than a leader's election, so that a request held through one is still answered.
constexpr auto kPatience = 60s;

class NodeTarget final : public ProtocolTarget {
 public:
  NodeTarget()
      : cluster_(scratch_.path()),
        follower_(cluster_.setUpError().empty() ? cluster_.follower() : 1),
        client_({.endpoint = cluster_.endpoint(follower_), .timeout = kPatience}),
        frames_(context_, zmq::socket_type::req),
        seen_(static_cast<std::size_t>(cluster_.size())) {
    frames_.set(zmq::sockopt::linger, 0);
    frames_.set(zmq::sockopt::rcvtimeo, static_cast<int>(kPatience / 1ms));
    frames_.connect(cluster_.endpoint(follower_));
  }

  // No request of a protocol test may end an engine: its node would start it again, and answer on.
  ~NodeTarget() override {
    for (int i = 1; i <= cluster_.size(); ++i) {
      EXPECT_EQ(std::string::npos, cluster_.standardError(i).find("; starting it again in "))
          << "the engine of node " << i << " ended:" << logs();
    }
  }

  std::string setUpError() const override { return cluster_.setUpError(); }

  std::string request(std::string_view text) override {
    auto reply = client_.send(text);
    if (!reply) throw std::runtime_error(reply.failure().message() + logs());
    collectFailureLines();
    return std::move(*reply);
  }

  std::string requestFrames(const std::vector<std::string>& frames) override {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
      frames_.send(zmq::buffer(frames[i]), flags);
    }
    zmq::message_t reply;
    if (!frames_.recv(reply)) throw std::runtime_error("no reply from the node" + logs());
    if (reply.more()) throw std::runtime_error("the reply has more than one frame");
    collectFailureLines();
    return reply.to_string();
  }

  std::string committed(const std::string& name, const std::string& sql) override {
    return cluster_.committed(name, sql);
  }

  std::vector<std::string> failureLines() override { return lines_; }
  const std::filesystem::path& directory() const override { return scratch_.path(); }

 private:
  // What the nodes logged, for a request that got no reply.
  std::string logs() const {
    std::string text;
    for (int i = 1; i <= cluster_.size(); ++i) {
      text += "\nnode " + std::to_string(i) + (i == follower_ ? " (the follower asked)" : "") +
              ":\n" + cluster_.standardError(i);
    }
    return text;
  }

  // Every node writes its line before it replies, and a request causes at most one, so the
  // lines new since the last request are that request's: the receiving node's (a script it
  // could not read) first.
  void collectFailureLines() {
    std::vector<int> order = {follower_};
    for (int i = 1; i <= cluster_.size(); ++i) {
      if (i != follower_) order.push_back(i);
    }
    for (const int node : order) {
      const std::string output = cluster_.standardOutput(node);
      std::size_t& seen = seen_[static_cast<std::size_t>(node - 1)];
      for (std::size_t end; (end = output.find('\n', seen)) != std::string::npos; seen = end + 1) {
        lines_.push_back(output.substr(seen, end - seen));
      }
    }
  }

  ScratchDirectory scratch_;
  TestCluster cluster_;
  int follower_;
  client::Client client_;
  zmq::context_t context_;
  zmq::socket_t frames_;
  std::vector<std::size_t> seen_;
  std::vector<std::string> lines_;
};

}  // namespace

std::unique_ptr<ProtocolTarget> startNode() { return std::make_unique<NodeTarget>(); }

}  // namespace velmora::test
