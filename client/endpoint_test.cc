/*
 * Pins the exact wording of endpoint problems, and that a list is either taken whole or answered
 * with one problem and no endpoints.
 */
#include "client/endpoint.h"

#include <gtest/gtest.h>

namespace velmora::client {
namespace {

TEST(EndpointTest, AnEndpointNamesItsTransport) {
  EXPECT_EQ("", endpointProblem("tcp://localhost:3000"));
  EXPECT_EQ("", endpointProblem("ipc:///run/velmora.sock"));
  EXPECT_EQ(
      "the endpoint \"localhost:3000\" names no transport; did you mean tcp://localhost:3000?",
      endpointProblem("localhost:3000"));
  EXPECT_EQ("the endpoint \"\" names no transport", endpointProblem(""));
}

TEST(EndpointTest, AListIsEndpointsSeparatedByCommasEachChecked) {
  struct Case {
    std::string list;
    std::vector<std::string> endpoints;
    std::string problem;
  };
  // In the third case the bad endpoint follows a good one, which must be dropped again. The empty
  // list holds no comma, so it gets the message for a single endpoint.
  const Case cases[] = {
      {"tcp://localhost:3000", {"tcp://localhost:3000"}, ""},
      {"tcp://10.0.0.1:3000,tcp://10.0.0.2:3000,ipc:///run/v.sock",
       {"tcp://10.0.0.1:3000", "tcp://10.0.0.2:3000", "ipc:///run/v.sock"},
       ""},
      {"tcp://10.0.0.1:3000,10.0.0.2:3000",
       {},
       "the endpoint \"10.0.0.2:3000\" names no transport; did you mean tcp://10.0.0.2:3000?"},
      {"tcp://10.0.0.1:3000,", {}, "the endpoints \"tcp://10.0.0.1:3000,\" hold an empty one"},
      {",tcp://10.0.0.1:3000", {}, "the endpoints \",tcp://10.0.0.1:3000\" hold an empty one"},
      {"", {}, "the endpoint \"\" names no transport"},
  };
  for (const Case& c : cases) {
    const EndpointList parsed = parseEndpointList(c.list);
    EXPECT_EQ(c.endpoints, parsed.endpoints) << c.list;
    EXPECT_EQ(c.problem, parsed.problem) << c.list;
  }
}

}  // namespace
}  // namespace velmora::client
