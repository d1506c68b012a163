// What an end-to-end protocol test talks to: the service in-process, or a follower of a 3-node
// cluster of velmora-node, so that the same test shows that both answer alike and that the
// follower forwards every request whole. A test program built with VELMORA_TEST_NODE runs its
// protocol tests against both.
#ifndef VELMORA_TESTS_TARGET_H_
#define VELMORA_TESTS_TARGET_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::test {

enum class Target { kService, kNode };

class ProtocolTarget {
 public:
  virtual ~ProtocolTarget() = default;

  // Why the target could not start, or empty.
  virtual std::string setUpError() const { return ""; }
  // Sends `text` as one frame and returns the reply's text.
  virtual std::string request(std::string_view text) = 0;
  // Sends one message of several frames and returns the reply's text.
  virtual std::string requestFrames(const std::vector<std::string>& frames) = 0;
  // The committed rows of `sql` in database `name` (a Connect's name), as "a|b;c|d", NULL as
  // "NULL", or "Error: ...": read as another program reads the service's file, or from the
  // cluster's leader.
  virtual std::string committed(const std::string& name, const std::string& sql) = 0;
  // Every failure line written so far, in the order of the requests that caused them: the
  // service's, or those of the nodes (the leader's, and the receiving node's for a script it
  // could not read).
  virtual std::vector<std::string> failureLines() = 0;
  // The working directory of the test, and of the service or every node: a script's relative
  // path is read there.
  virtual const std::filesystem::path& directory() const = 0;
};

std::unique_ptr<ProtocolTarget> startService();
#if VELMORA_TEST_NODE
std::unique_ptr<ProtocolTarget> startNode();
#endif

inline std::vector<Target> protocolTargets() {
#if VELMORA_TEST_NODE
  return {Target::kService, Target::kNode};
#else
  return {Target::kService};
#endif
}

inline std::string targetName(const ::testing::TestParamInfo<Target>& info) {
  return info.param == Target::kNode ? "node" : "service";
}

// A test run once for each target of protocolTargets(); a fixture of its own that overrides
// SetUp() calls this one first.
class EndToEndTest : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
#if VELMORA_TEST_NODE
    target_ = GetParam() == Target::kNode ? startNode() : startService();
#else
    target_ = startService();
#endif
    ASSERT_EQ("", target_->setUpError());
  }

  bool OnNode() const { return GetParam() == Target::kNode; }
  // The expected reply where the node's documented reply differs from the service's.
  std::string ServiceOrNode(const std::string& service, const std::string& node) const {
    return OnNode() ? node : service;
  }

  std::string Request(std::string_view text) { return target_->request(text); }
  // What is committed in app.db, as another program sees it.
  std::string Committed(const std::string& sql) { return target_->committed("app", sql); }
  std::vector<std::string> FailureLines() { return target_->failureLines(); }
  const std::filesystem::path& Directory() const { return target_->directory(); }

  // Sends each request in turn and expects its reply.
  void ExpectReplies(const std::vector<std::pair<std::string, std::string>>& exchanges) {
    for (const auto& [request, reply] : exchanges) {
      EXPECT_EQ(reply, Request(request)) << "request: " << ::testing::PrintToString(request);
    }
  }

  std::unique_ptr<ProtocolTarget> target_;
};

// Runs the suite of fixture `suite` (an EndToEndTest) once for each target.
#define VELMORA_FOR_EACH_TARGET(suite)                                              \
  INSTANTIATE_TEST_SUITE_P(Targets, suite,                                          \
                           ::testing::ValuesIn(::velmora::test::protocolTargets()), \
                           ::velmora::test::targetName)

// Runs the suite of fixture `suite` against the service alone: for tests whose subject exists
// only on a single host, such as its files as other programs see them.
#define VELMORA_ON_SERVICE_ONLY(suite)                                                           \
  INSTANTIATE_TEST_SUITE_P(Targets, suite, ::testing::Values(::velmora::test::Target::kService), \
                           ::velmora::test::targetName)

}  // namespace velmora::test

#endif  // VELMORA_TESTS_TARGET_H_
