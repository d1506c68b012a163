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

}  // namespace
}  // namespace velmora::client
