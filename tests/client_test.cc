// The client library against the running service, and against endpoints where none answers.
#include "velmora/client.h"

#include <fstream>
#include <thread>

#include "service/loop.h"
#include "tests/harness.h"

namespace velmora::test {
namespace {

using client::Fetch;
using client::Reply;
using client::Row;
using client::Rows;

Reply replied(const client::Outcome<Reply>& reply) {
  EXPECT_TRUE(reply.ok()) << reply.failure().message();
  return reply ? *reply : Reply(client::Text{"<failed>"});
}

class ClientTest : public ServiceTest {
 protected:
  client::Client& api() { return service_.client(); }
};

TEST_F(ClientTest, TypedCallsReachTheServiceAndReadItsReplies) {
  client::Client& c = api();
  EXPECT_EQ(Reply(client::Text{"Velmora Running"}), replied(c.init()));
  EXPECT_EQ(Reply(client::ErrorText{"Error: no database is open; send Connect~name to open one"}),
            replied(c.close()));
  EXPECT_EQ(Reply(client::Success{}), replied(c.connect("app")));
  EXPECT_EQ(Reply(client::Success{}),
            replied(c.query("CREATE TABLE t(a INTEGER, b TEXT)", Fetch::none())));
  EXPECT_EQ(Reply(client::Success{}), replied(c.batch("INSERT INTO t VALUES(?, ?)",
                                                      {{"1", "x"}, {"2", ""}, {"3", "a/b^c"}})));
  EXPECT_EQ(Reply(Rows{{std::int64_t{1}, std::string("x")}}),
            replied(c.query("SELECT a, b FROM t ORDER BY a", Fetch::upTo(1))));
  EXPECT_EQ(Reply(Row{std::int64_t{2}, std::string("")}),
            replied(c.query("SELECT a, b FROM t WHERE a = ?", Fetch::first(), {"2"})));
  EXPECT_EQ(Reply(client::NoRow{}),
            replied(c.query("SELECT a FROM t WHERE a > 9", Fetch::first())));
  EXPECT_EQ(Reply(Rows{{std::string("a/b^c"), 0.5}}),
            replied(c.query("SELECT b, a / 6.0 FROM t WHERE a = 3", Fetch::all())));
  std::ofstream("add.sql") << "INSERT INTO t VALUES(4, 'y');\nINSERT INTO t VALUES(5, 'z');\n";
  EXPECT_EQ(Reply(client::Success{}), replied(c.script("add.sql")));
  EXPECT_EQ("5", Committed("SELECT count(*) FROM t"));
}

// A refused request never reaches the service: the table stays as it was.
TEST_F(ClientTest, ARefusedRequestSendsNothing) {
  client::Client& c = api();
  ASSERT_EQ(Reply(client::Success{}), replied(c.connect("app")));
  ASSERT_EQ(Reply(client::Success{}), replied(c.query("CREATE TABLE t(a, b)", Fetch::none())));
  for (const auto& outcome : {c.query("INSERT INTO t VALUES(?, ?)", Fetch::none(), {"Smith, John"}),
                              c.batch("INSERT INTO t VALUES(?, ?)", {{"1", "Smith, John"}}),
                              c.batch("INSERT INTO t VALUES(?, ?)", {{"1", "a/^"}, {"b", "2"}})}) {
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(client::Failure::Kind::kRefused, outcome.failure().kind());
  }
  EXPECT_EQ("0", Committed("SELECT count(*) FROM t"));
  EXPECT_EQ(Reply(Rows{{std::int64_t{0}}}),
            replied(c.query("SELECT count(*) FROM t", Fetch::all())));
}

// A free TCP port of the loopback interface, found by binding to it and letting it go.
std::string freeEndpoint() {
  zmq::context_t context;
  zmq::socket_t probe(context, zmq::socket_type::rep);
  probe.bind("tcp://127.0.0.1:*");
  return probe.get(zmq::sockopt::last_endpoint);
}

TEST(ClientTimeoutTest, NothingListeningTimesOutAndTheClientRecovers) {
  const std::string endpoint = freeEndpoint();
  client::Client c({.endpoint = endpoint, .timeout = std::chrono::milliseconds(200)});
  const auto timed_out = c.init();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(client::Failure::Kind::kTimeout, timed_out.failure().kind());
  EXPECT_EQ("no reply from " + endpoint + " within 0.2 s", timed_out.failure().message());

  // Once a service listens there, the same client is answered: its stuck socket was replaced.
  ScratchDirectory directory;
  Service service([](std::string_view) {});
  zmq::context_t context;
  zmq::socket_t server(context, zmq::socket_type::rep);
  server.bind(endpoint);
  std::thread loop([&] { runLoop(server, service); });
  client::Outcome<Reply> reply = client::Failure(client::Failure::Kind::kTimeout, "");
  // The reconnection interval of the messaging library sets when the new socket gets through.
  for (int attempt = 0; attempt < 50 && !reply.ok(); ++attempt) reply = c.init();
  context.shutdown();
  loop.join();
  ASSERT_TRUE(reply.ok()) << reply.failure().message();
  EXPECT_EQ(Reply(client::Text{"Velmora Running"}), *reply);
}

TEST(ClientTimeoutTest, ABadEndpointIsATransportFailure) {
  client::Client c({.endpoint = "nowhere", .timeout = std::chrono::milliseconds(200)});
  const auto reply = c.init();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(client::Failure::Kind::kTransport, reply.failure().kind());
  EXPECT_NE(std::string::npos, reply.failure().message().find("cannot connect to nowhere"))
      << reply.failure().message();
}

client::Certificate newCertificate() {
  char public_key[41];
  char secret_key[41];
  if (zmq_curve_keypair(public_key, secret_key) != 0) throw std::runtime_error("no CURVE here");
  return {public_key, secret_key};
}

TEST(ClientCurveTest, AServerKeyEncryptsTheConnectionWithTheClientsCertificate) {
  ScratchDirectory directory;
  Service service([](std::string_view) {});
  zmq::context_t context;
  const client::Certificate server_keys = newCertificate();
  zmq::socket_t server(context, zmq::socket_type::rep);
  server.set(zmq::sockopt::curve_server, 1);
  server.set(zmq::sockopt::curve_secretkey, server_keys.secret_key);
  server.bind("tcp://127.0.0.1:*");
  const std::string endpoint = server.get(zmq::sockopt::last_endpoint);
  std::thread loop([&] { runLoop(server, service); });

  client::Client curve({.endpoint = endpoint,
                        .timeout = std::chrono::seconds(30),
                        .server_key = server_keys.public_key,
                        .certificate = newCertificate()});
  const auto reply = curve.init();
  EXPECT_EQ(Reply(client::Text{"Velmora Running"}), replied(reply));

  // Keys that cannot be keys are refused before anything is sent.
  struct Case {
    std::string server_key;
    client::Certificate certificate;
    std::string message;
  };
  for (const Case& c : {
           Case{"short", newCertificate(), "the server key is not a Z85 key of 40 characters"},
           Case{server_keys.public_key, {}, "a server key needs this client's certificate too"},
           Case{server_keys.public_key,
                {server_keys.public_key, "x"},
                "a server key needs this client's certificate too"},
       }) {
    client::Client bad({.endpoint = endpoint,
                        .timeout = std::chrono::seconds(30),
                        .server_key = c.server_key,
                        .certificate = c.certificate});
    const auto refused = bad.init();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(client::Failure::Kind::kTransport, refused.failure().kind());
    EXPECT_TRUE(refused.failure().message().starts_with(c.message)) << refused.failure().message();
  }
  context.shutdown();
  loop.join();
}

}  // namespace
}  // namespace velmora::test
