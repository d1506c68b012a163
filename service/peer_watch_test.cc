#include "service/peer_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Whether `condition` holds within ten seconds, asked every millisecond.
template <typename Condition>
bool eventually(Condition condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    if (condition()) return true;
  }
  return false;
}

// A reply socket on a port of the loopback, and its peers.
class PeerWatchTest : public ::testing::Test {
 protected:
  PeerWatchTest() {
    server_.bind("tcp://127.0.0.1:*");
    endpoint_ = server_.get(zmq::sockopt::last_endpoint);
  }
  // A client's request, as the server receives it.
  zmq::message_t requestFrom(zmq::socket_t& client) {
    client.set(zmq::sockopt::linger, 0);
    client.connect(endpoint_);
    client.send(zmq::str_buffer("init"));
    zmq::message_t request;
    EXPECT_TRUE(server_.recv(request));
    return request;
  }
  void answer() { server_.send(zmq::str_buffer("\"Velmora Running\"")); }

  zmq::context_t context_;
  zmq::socket_t server_{context_, zmq::socket_type::rep};
  std::string endpoint_;
  PeerWatch watch_;
};

TEST_F(PeerWatchTest, AConnectionIsGoneOnceItsPeerClosesIt) {
  zmq::socket_t client(context_, zmq::socket_type::req);
  watch_.follow(requestFrom(client));
  EXPECT_FALSE(watch_.clientGone());
  // Asked again, as the service does while a request runs.
  EXPECT_FALSE(watch_.clientGone());
  client.close();
  EXPECT_TRUE(eventually([&] { return watch_.clientGone(); }));
  // Forgotten, it tells nothing more.
  watch_.forget();
  EXPECT_FALSE(watch_.clientGone());
}

// The descriptor that a closed connection freed is most often the very one that the next
// connection gets: that one is not the first one come back.
TEST_F(PeerWatchTest, AnotherConnectionOnTheSameDescriptorIsNotTakenForTheOneThatEnded) {
  zmq::socket_t first(context_, zmq::socket_type::req);
  const zmq::message_t request = requestFrom(first);
  const int descriptor = zmq_msg_get(request.handle(), ZMQ_SRCFD);
  ASSERT_GE(descriptor, 0);
  watch_.follow(request);
  answer();
  first.close();
  // ZeroMQ closes its end of the connection, which frees the descriptor.
  ASSERT_TRUE(eventually([&] { return fcntl(descriptor, F_GETFD) < 0; }));
  zmq::socket_t second(context_, zmq::socket_type::req);
  const zmq::message_t next = requestFrom(second);
  if (zmq_msg_get(next.handle(), ZMQ_SRCFD) != descriptor) {
    GTEST_LOG_(INFO) << "the second connection got another descriptor";
  }
  EXPECT_TRUE(watch_.clientGone());
  // And the second connection, followed, is there.
  watch_.follow(next);
  EXPECT_FALSE(watch_.clientGone());
}

TEST_F(PeerWatchTest, AMessageOfNoConnectionIsNeverGone) {
  zmq::socket_t server(context_, zmq::socket_type::rep);
  server.bind("inproc://peer-watch-test");
  {
    zmq::socket_t client(context_, zmq::socket_type::req);
    client.set(zmq::sockopt::linger, 0);
    client.connect("inproc://peer-watch-test");
    client.send(zmq::str_buffer("init"));
    zmq::message_t request;
    ASSERT_TRUE(server.recv(request));
    watch_.follow(request);
  }
  EXPECT_FALSE(watch_.clientGone());
}

}  // namespace
}  // namespace velmora
