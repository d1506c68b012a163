// The client library against the running service, and against endpoints where none answers.
#include "velmora/client.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "service/loop.h"
#include "tests/fake_peer.h"
#include "tests/harness.h"
#include "velmora/protocol.h"

namespace velmora::test {
namespace {

using client::Fetch;
using client::Reply;
using client::Row;
using client::Rows;

// Turns an outcome into the Reply it holds. On failure the test records the failure's message and
// gets a placeholder text, so that the caller's comparison fails as well and an outcome without a
// reply is not dereferenced. The message is read only when the check fails.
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
  // Neither call needs an open database. The service's own error comes back as a reply of type
  // ErrorText in an outcome that is ok; a failure is kept for requests that got no reply.
  EXPECT_EQ(Reply(client::Text{"Velmora Running"}), replied(c.init()));
  EXPECT_EQ(Reply(client::ErrorText{"Error: no database is open; send Connect~name to open one"}),
            replied(c.close()));
  EXPECT_EQ(Reply(client::Success{}), replied(c.connect("app")));
  EXPECT_EQ(Reply(client::Success{}),
            replied(c.query("CREATE TABLE t(a INTEGER, b TEXT)", Fetch::none())));
  // The third value, "a/b^c", holds both characters of the row separator "/^/" but not the
  // separator itself, so it must pass unchanged. The empty string of the second row must arrive as
  // an empty string, not as a null or a missing value.
  EXPECT_EQ(Reply(client::Success{}), replied(c.batch("INSERT INTO t VALUES(?, ?)",
                                                      {{"1", "x"}, {"2", ""}, {"3", "a/b^c"}})));
  // The limit of 1 still gives Rows, a list holding one row. The values were sent as strings, and
  // the column declared INTEGER gives back an integer.
  EXPECT_EQ(Reply(Rows{{std::int64_t{1}, std::string("x")}}),
            replied(c.query("SELECT a, b FROM t ORDER BY a", Fetch::upTo(1))));
  // Fetch::first() gives a bare Row instead of a list, and NoRow below when nothing matches, so an
  // absent row cannot be taken for an empty one.
  EXPECT_EQ(Reply(Row{std::int64_t{2}, std::string("")}),
            replied(c.query("SELECT a, b FROM t WHERE a = ?", Fetch::first(), {"2"})));
  EXPECT_EQ(Reply(client::NoRow{}),
            replied(c.query("SELECT a FROM t WHERE a > 9", Fetch::first())));
  // 3 / 6.0 is 0.5, which a double holds exactly, so comparing for equality is sound here.
  EXPECT_EQ(Reply(Rows{{std::string("a/b^c"), 0.5}}),
            replied(c.query("SELECT b, a / 6.0 FROM t WHERE a = 3", Fetch::all())));
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // script request names the file.
  std::ofstream("add.sql") << "INSERT INTO t VALUES(4, 'y');\nINSERT INTO t VALUES(5, 'z');\n";
  EXPECT_EQ(Reply(client::Success{}), replied(c.script("add.sql")));
  // Three rows from the batch and two from the script.
  EXPECT_EQ("5", Committed("SELECT count(*) FROM t"));
}

// A refused request never reaches the service: the table stays as it was.
TEST_F(ClientTest, ARefusedRequestSendsNothing) {
  client::Client& c = api();
  ASSERT_EQ(Reply(client::Success{}), replied(c.connect("app")));
  ASSERT_EQ(Reply(client::Success{}), replied(c.query("CREATE TABLE t(a, b)", Fetch::none())));
  // Split at its comma, "Smith, John" would fill both placeholders of the first statement and
  // insert a row, which the count below would show. In the last batch, "a/^" before the separator
  // "/^/" and the next row's "b" would read "a/^/^/b": the first separator found there starts
  // right after the "a", so the value would be cut short. All three calls are made before the
  // first is checked.
  for (const auto& outcome : {c.query("INSERT INTO t VALUES(?, ?)", Fetch::none(), {"Smith, John"}),
                              c.batch("INSERT INTO t VALUES(?, ?)", {{"1", "Smith, John"}}),
                              c.batch("INSERT INTO t VALUES(?, ?)", {{"1", "a/^"}, {"b", "2"}})}) {
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(client::Failure::Kind::kRefused, outcome.failure().kind());
  }
  EXPECT_EQ("0", Committed("SELECT count(*) FROM t"));
  // Asked through the same client, this also shows that refusals leave it usable.
  EXPECT_EQ(Reply(Rows{{std::int64_t{0}}}),
            replied(c.query("SELECT count(*) FROM t", Fetch::all())));
}

// A free TCP port of the loopback interface, found by binding to it and letting it go.
std::string freeEndpoint() {
  // The context's destructor waits until its sockets are closed. Declared after it, the probe is
  // closed first, so the function can return and the port is free by then.
  zmq::context_t context;
  zmq::socket_t probe(context, zmq::socket_type::rep);
  probe.bind("tcp://127.0.0.1:*");
  // The wildcard port has been replaced here by the number that the system chose.
  return probe.get(zmq::sockopt::last_endpoint);
}

// The service of a test of its own, on `endpoint`, until it goes out of scope.
class LocalService {
 public:
  explicit LocalService(const std::string& endpoint, int curve_server = 0,
                        const std::string& secret_key = "")
      : socket_(context_, zmq::socket_type::rep) {
    // ZeroMQ applies security options to later binds only, so they must be set before the bind
    // below. With curve_server 0 the socket speaks without encryption.
    if (curve_server) {
      socket_.set(zmq::sockopt::curve_server, curve_server);
      socket_.set(zmq::sockopt::curve_secretkey, secret_key);
    }
    socket_.bind(endpoint);
    // The thread starts after the bind, so a client that connects as soon as the constructor
    // returns finds a listener, and its request waits in the queue until the loop reads it.
    loop_ = std::thread([this] { runLoop(socket_, service_); });
  }
  ~LocalService() {
    // Shutting the context down makes a blocking call on its sockets fail, which is what ends the
    // loop. Joining first would wait forever.
    context_.shutdown();
    loop_.join();
  }
  std::string endpoint() { return socket_.get(zmq::sockopt::last_endpoint); }
  // An inproc address is visible only within one context, so a KeyChecker must bind its handler in
  // this one to be asked by the service's socket.
  zmq::context_t& context() { return context_; }

 private:
  // Members are destroyed in reverse order: the socket closes before its context, whose destructor
  // waits for open sockets, and the service goes before the directory it works in.
  ScratchDirectory directory_;
  Service service_{[](std::string_view) {}};
  zmq::context_t context_;
  zmq::socket_t socket_;
  std::thread loop_;
};

// A failure that is told at once, not when the time limit is over.
void expectToldAtOnce(const std::function<client::Outcome<Reply>()>& call,
                      client::Failure::Kind kind, const std::string& message) {
  // A steady clock is not moved by changes to the system time, so the measured span can be
  // trusted. A client built inside `call` has its construction timed too.
  const auto start = std::chrono::steady_clock::now();
  const client::Outcome<Reply> reply = call();
  const auto took = std::chrono::steady_clock::now() - start;
  // This returns from the helper only; the calling test goes on with its next step.
  ASSERT_FALSE(reply.ok()) << message;
  EXPECT_EQ(kind, reply.failure().kind()) << reply.failure().message();
  EXPECT_EQ(message, reply.failure().message());
  // The limits below are a minute: a failure told only at its limit takes all of it.
  EXPECT_LT(took, std::chrono::seconds(30)) << message;
}

TEST(ClientTimeoutTest, NothingListeningIsToldAtOnceAndTheClientRecovers) {
  // The port was just let go, so connecting to it is refused, which is different from a peer that
  // accepts and stays silent.
  const std::string endpoint = freeEndpoint();
  client::Client c({.endpoint = endpoint, .timeout = std::chrono::minutes(1)});
  expectToldAtOnce([&] { return c.init(); }, client::Failure::Kind::kUnreachable,
                   "nothing answers at " + endpoint + ": connection refused");
  expectToldAtOnce(
      [&] {
        // The top-level name "invalid" is reserved and never resolves, so the result does not
        // depend on the network the test runs in.
        client::Client unresolved(
            {.endpoint = "tcp://no-such-host.invalid:3000", .timeout = std::chrono::minutes(1)});
        return unresolved.init();
      },
      client::Failure::Kind::kUnreachable,
      "nothing answers at tcp://no-such-host.invalid:3000: its host name does not resolve");

  // Once a service listens there, the same client is answered, on a socket of its own.
  LocalService service(endpoint);
  EXPECT_EQ(Reply(client::Text{"Velmora Running"}), replied(c.init()));
}

TEST(ClientTimeoutTest, NothingAnsweringTimesOutWithAWarningAndTheClientRecovers) {
  // A peer that takes requests and never answers them.
  zmq::context_t context;
  // A bound router completes the handshake and queues what arrives. The client therefore sees a
  // live connection and no error, and only its time limit can end the call.
  zmq::socket_t silent(context, zmq::socket_type::router);
  silent.bind("tcp://127.0.0.1:*");
  const std::string endpoint = silent.get(zmq::sockopt::last_endpoint);
  client::Client c({.endpoint = endpoint, .timeout = std::chrono::milliseconds(200)});
  const auto timed_out = c.init();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(client::Failure::Kind::kTimeout, timed_out.failure().kind());
  // The limit of 200 milliseconds is told in seconds, as 0.2.
  EXPECT_EQ("no reply from " + endpoint +
                " within 0.2 s; its connection is closed, which stops the request on the service, "
                "but it may have run already, so do not send a write again blindly",
            timed_out.failure().message());
  silent.close();

  // A client told to wait for a service that is still starting waits, within its limit.
  const std::string later = freeEndpoint();
  // With wait_for_service a refused connection is no longer a failure told at once: the client
  // keeps trying until its limit of a minute.
  client::Client patient(
      {.endpoint = later, .timeout = std::chrono::minutes(1), .wait_for_service = true});
  // The service binds about 300 milliseconds after the thread starts and lives two seconds more,
  // so the client must connect and be answered within that window. The thread uses `later` by
  // reference and is joined before the test ends.
  std::thread start([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    LocalService service(later);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  EXPECT_EQ(Reply(client::Text{"Velmora Running"}), replied(patient.init()));
  start.join();
}

TEST(ClientTimeoutTest, ASignalEndsTheWait) {
  zmq::context_t context;
  zmq::socket_t silent(context, zmq::socket_type::router);
  silent.bind("tcp://127.0.0.1:*");
  const std::string endpoint = silent.get(zmq::sockopt::last_endpoint);
  // Without SA_RESTART, as a program that wants Ctrl-C to end a wait installs its handler.
  struct sigaction action {};
  // The handler has nothing to do, but it must exist: an ignored signal would not interrupt the
  // wait, and the default action of SIGUSR1 ends the process. That is also why it is installed
  // before the thread starts.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, nullptr));
  client::Client c({.endpoint = endpoint, .timeout = std::chrono::minutes(1)});
  // The signal is aimed at the thread that waits in init(). Sent to the whole process, it could be
  // handled on another thread and leave the wait undisturbed.
  const pthread_t waiting = pthread_self();
  std::thread signal([waiting] {
    // Gives the call below time to be waiting for its reply when the signal comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pthread_kill(waiting, SIGUSR1);
  });
  expectToldAtOnce([&] { return c.init(); }, client::Failure::Kind::kInterrupted,
                   "stopped waiting for the reply from " + endpoint +
                       "; its connection is closed, which stops the request on the service, but "
                       "it may have run already");
  signal.join();
}

TEST(ClientTimeoutTest, ABadEndpointIsATransportFailure) {
  client::Client c({.endpoint = "nowhere", .timeout = std::chrono::milliseconds(200)});
  const auto reply = c.init();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(client::Failure::Kind::kTransport, reply.failure().kind());
  EXPECT_NE(std::string::npos, reply.failure().message().find("cannot connect to nowhere"))
      << reply.failure().message();
}

const std::string kNoLeader = noLeaderReply();

// A call goes on to the next node only where its request cannot have run there; whatever else
// a node answers, or a time-out, is the call's outcome, and no other node gets the request.
TEST(ClientFailoverTest, ACallMovesOnOnlyWhereItsRequestDidNotRun) {
  // What one node does. A node that answers gives `replies` one per request, in order, and then
  // `then` for each request after them. An absent node is only a free port that nothing listens
  // on.
  struct Node {
    enum { kAbsent, kAnswers, kSilent, kEndsWithRequest } kind;
    std::vector<std::string> replies = {};
    std::string then = "true";
  };
  struct Case {
    std::string name;
    std::vector<Node> nodes;
    // The reply's text, or the failure's kind and the start of its message.
    std::string reply;
    // When set, `reply` is the start of the failure's message; when empty, `reply` is the whole
    // text of a successful outcome.
    std::optional<client::Failure::Kind> failure;
    // How many requests each node got, in the order of the nodes. Left empty where the number
    // depends on timing; then each node must have got at least one.
    std::vector<std::size_t> received;
    // The node whose endpoint is current after the call, counted from 0.
    std::size_t current;
    std::chrono::milliseconds timeout = std::chrono::minutes(1);
  };
  const std::string other_error = "\"Error: UNIQUE constraint failed: t.a\"";
  // A trigger's RAISE can make an error that begins as the node's does: it ran.
  const std::string raised = "\"Error: the cluster has no leader\"";
  // In "no leader anywhere, then one at the first", the first node says it has no leader, the
  // second refuses the connection and the third has no leader either. The client then asks the
  // first again and gets "[[1]]", hence the counts 2, 0, 1 and current node 0. When no leader
  // appears until the limit, the last such reply is the outcome, not a time-out.
  const std::vector<Case> cases = {
      {"nothing at the first",
       {{Node::kAbsent}, {Node::kAnswers, {"[[2]]"}}},
       "[[2]]",
       {},
       {0, 1},
       1},
      {"no leader at the first",
       {{Node::kAnswers, {kNoLeader}}, {Node::kAnswers, {"[[2]]"}}},
       "[[2]]",
       {},
       {1, 1},
       1},
      {"another error",
       {{Node::kAnswers, {other_error}}, {Node::kAnswers}},
       other_error,
       {},
       {1, 0},
       0},
      {"an error that only begins as no leader's",
       {{Node::kAnswers, {raised}}, {Node::kAnswers}},
       raised,
       {},
       {1, 0},
       0},
      {"no leader anywhere, then one at the first",
       {{Node::kAnswers, {kNoLeader}, "[[1]]"}, {Node::kAbsent}, {Node::kAnswers, {}, kNoLeader}},
       "[[1]]",
       {},
       {2, 0, 1},
       0},
      {"no leader until the limit",
       {{Node::kAnswers, {}, kNoLeader}, {Node::kAnswers, {}, kNoLeader}},
       kNoLeader,
       {},
       {},
       0,
       std::chrono::milliseconds(500)},
      {"a node that ends while it has the request",
       {{Node::kEndsWithRequest}, {Node::kAnswers}},
       "the connection to %1 was lost and nothing answers there now; the request may have run",
       client::Failure::Kind::kUnreachable,
       {1, 0},
       0},
      {"a time-out",
       {{Node::kSilent}, {Node::kAnswers}},
       "no reply from %1 within 0.3 s",
       client::Failure::Kind::kTimeout,
       {1, 0},
       0,
       std::chrono::milliseconds(300)},
      {"nothing anywhere",
       {{Node::kAbsent}, {Node::kAbsent}},
       "nothing answers at %1: connection refused; nothing answers at %2: connection refused",
       client::Failure::Kind::kUnreachable,
       {0, 0},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<FakePeer>> nodes;
    std::vector<std::string> endpoints;
    for (const Node& node : c.nodes) {
      if (node.kind == Node::kAbsent) {
        endpoints.push_back(freeEndpoint());
        // The null entry keeps `nodes` in step with `endpoints`, and counts as no requests
        // received below.
        nodes.push_back(nullptr);
        continue;
      }
      nodes.push_back(std::make_unique<FakePeer>(
          node.replies, node.then,
          node.kind == Node::kSilent            ? FakePeer::Kind::kSilent
          : node.kind == Node::kEndsWithRequest ? FakePeer::Kind::kEndsWithRequest
                                                : FakePeer::Kind::kAnswers));
      endpoints.push_back(nodes.back()->endpoint());
    }
    client::Client client({.endpoints = endpoints, .timeout = c.timeout});
    EXPECT_EQ(endpoints[0], client.currentEndpoint());
    const client::Outcome<std::string> outcome = client.send("eQuery~SELECT 1~all~");
    // "%1" and "%2" stand for the first node's endpoint and the second's.
    std::string expected;
    // Puts the endpoints into the expected text, as they are known only now. For "%2" the digit
    // gives index '2' - '1' = 1, and ++i steps over it. A '%' before any other character, or at
    // the end, is copied as it stands.
    for (std::size_t i = 0; i < c.reply.size(); ++i) {
      if (c.reply[i] == '%' && i + 1 < c.reply.size() &&
          (c.reply[i + 1] == '1' || c.reply[i + 1] == '2')) {
        expected += endpoints[static_cast<std::size_t>(c.reply[++i] - '1')];
      } else {
        expected += c.reply[i];
      }
    }
    if (c.failure) {
      ASSERT_FALSE(outcome.ok()) << *outcome;
      EXPECT_EQ(*c.failure, outcome.failure().kind()) << outcome.failure().message();
      // Only the start is compared, so the table can leave out the advice that follows, as in the
      // time-out's message.
      EXPECT_TRUE(outcome.failure().message().starts_with(expected)) << outcome.failure().message();
    } else {
      ASSERT_TRUE(outcome.ok()) << outcome.failure().message();
      EXPECT_EQ(expected, *outcome);
    }
    EXPECT_EQ(endpoints[c.current], client.currentEndpoint());
    std::vector<std::size_t> received;
    // Stopping a peer gives back the requests it received, so this comes after the call and after
    // the check of the current endpoint.
    for (const auto& node : nodes) received.push_back(node ? node->stop().size() : 0);
    if (c.received.empty()) {
      // Each node was asked again after a pause, until the limit.
      for (std::size_t count : received) EXPECT_LE(1u, count);
    } else {
      EXPECT_EQ(c.received, received);
    }
  }
}

// A node that ends between calls cannot have the next request: it goes to another node, once.
TEST(ClientFailoverTest, ANodeGoneSinceTheLastCallIsPassedOver) {
  // With no listed replies, each peer gives the same answer to every request, and the answer tells
  // which node it came from.
  FakePeer first({}, "[[1]]");
  FakePeer second({}, "[[2]]");
  client::Client client(
      {.endpoints = {first.endpoint(), second.endpoint()}, .timeout = std::chrono::minutes(1)});
  ASSERT_EQ("[[1]]", *client.send("init"));
  // Ends the first node between two calls, after the single request it answered.
  EXPECT_EQ(1u, first.stop().size());
  // Unless the client saw the connection end before the request was queued, the request may
  // have gone over it: that call fails, saying so, and the next finds the second node.
  std::optional<std::string> answered;
  // Ends at the first answer. A call that fails must say that its request may have run; three
  // calls leave room for that, and a client that never moves on ends with "no reply" below.
  for (int call = 0; call < 3 && !answered; ++call) {
    const client::Outcome<std::string> outcome = client.send("init");
    if (outcome) {
      answered = *outcome;
    } else {
      EXPECT_EQ(client::Failure::Kind::kUnreachable, outcome.failure().kind());
      EXPECT_NE(std::string::npos, outcome.failure().message().find("the request may have run"))
          << outcome.failure().message();
    }
  }
  EXPECT_EQ("[[2]]", answered.value_or("no reply"));
  EXPECT_EQ(second.endpoint(), client.currentEndpoint());
  // One request only: a call that failed on the lost connection did not also send its request
  // here.
  EXPECT_EQ(1u, second.stop().size());
}

client::Certificate newCertificate() {
  // A CURVE key of 32 bytes is 40 characters in Z85, which writes 4 bytes as 5 characters, and the
  // last place is for the terminating zero.
  char public_key[41];
  char secret_key[41];
  // Fails where the ZeroMQ library was built without CURVE; the exception then fails the test
  // instead of letting it go on with unset keys.
  if (zmq_curve_keypair(public_key, secret_key) != 0) throw std::runtime_error("no CURVE here");
  return {public_key, secret_key};
}

// Answers the handshakes of the CURVE servers on `context`, admitting only the client key
// `admitted`, as velmora-gateway admits the keys it lists.
class KeyChecker {
 public:
  KeyChecker(zmq::context_t& context, std::string admitted)
      : admitted_(std::move(admitted)), handler_(context, zmq::socket_type::rep) {
    // ZeroMQ fixes this address for authentication handlers: a CURVE server asks there, within its
    // own context, whether to admit a client. It is bound before the thread starts, so the handler
    // is in place when the constructor returns. From then on only the thread uses the socket.
    handler_.bind("inproc://zeromq.zap.01");
    thread_ = std::thread([this] { answer(); });
  }
  ~KeyChecker() {
    // The thread looks at the flag at least every 20 milliseconds while idle, so the join is
    // short. It must end before handler_ is destroyed.
    stopping_ = true;
    thread_.join();
  }

 private:
  void answer() {
    while (!stopping_) {
      zmq::pollitem_t item{handler_.handle(), 0, ZMQ_POLLIN, 0};
      // Nothing came within 20 milliseconds: go back and look at stopping_. A plain blocking
      // receive would never see it.
      if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) == 0) continue;
      std::vector<zmq::message_t> frames;
      // ZeroMQ delivers the frames of a message together, so once the first is there the others
      // can be received without waiting.
      do {
        (void)handler_.recv(frames.emplace_back(), zmq::recv_flags::none);
      } while (frames.back().more());
      // The seventh frame of a CURVE request is the client's public key.
      char key[41] = {};
      // The key comes as 32 raw bytes, while `admitted_` is Z85 text, so it is encoded before they
      // are compared. A request with fewer frames or another size leaves `key` empty, which does
      // not match and is answered "400".
      if (frames.size() >= 7 && frames[6].size() == 32) {
        zmq_z85_encode(key, static_cast<const std::uint8_t*>(frames[6].data()), 32);
      }
      // The frames of the answer in their fixed order: version, request id, status code, status
      // text, user id and metadata. The id is copied from the request, as the server uses it to
      // match the answer. A rep socket must answer each request before it can receive the next.
      const std::vector<std::string> answer = {"1.0",
                                               frames.size() > 1 ? frames[1].to_string() : "",
                                               admitted_ == key ? "200" : "400",
                                               "checked",
                                               "",
                                               ""};
      for (std::size_t i = 0; i < answer.size(); ++i) {
        handler_.send(zmq::buffer(answer[i]),
                      i + 1 < answer.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
      }
    }
  }

  std::string admitted_;
  zmq::socket_t handler_;
  // Written by the destructor's thread while answer() reads it on its own.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(ClientCurveTest, AServerKeyEncryptsTheConnectionAndARefusalIsToldAtOnce) {
  const client::Certificate server_keys = newCertificate();
  const client::Certificate admitted = newCertificate();
  LocalService curve_service("tcp://127.0.0.1:*", 1, server_keys.secret_key);
  // Declared after curve_service and so destroyed before it: the thread stops while its context
  // still runs. The other way round, poll would throw on a thread that catches nothing, which ends
  // the program.
  KeyChecker checker(curve_service.context(), admitted.public_key);
  const std::string endpoint = curve_service.endpoint();
  // Each case gets a new client, so no connection or refusal carries over from the one before.
  // `at` lets a case aim at the service without CURVE.
  const auto client = [&](const std::string& server_key, const client::Certificate& keys,
                          const std::string& at) {
    return std::make_unique<client::Client>(client::Options{.endpoint = at,
                                                            .timeout = std::chrono::minutes(1),
                                                            .server_key = server_key,
                                                            .certificate = keys});
  };

  // The unnamed client lives until the end of the whole expression, long enough for its call.
  EXPECT_EQ(Reply(client::Text{"Velmora Running"}),
            replied(client(server_keys.public_key, admitted, endpoint)->init()));

  LocalService plain_service("tcp://127.0.0.1:*");
  struct Case {
    std::string server_key;
    client::Certificate certificate;
    std::string endpoint;
    std::string message;
  };
  // In the first case the server is the right one, but the KeyChecker answers "400" for a new key.
  // In the second and the last, the client cannot tell a server with another key from one without
  // CURVE, so both give the same message. In the third, a client without keys meets a server that
  // demands them.
  for (const Case& c : {
           Case{server_keys.public_key, newCertificate(), endpoint,
                endpoint + " refused this client's key"},
           Case{newCertificate().public_key, admitted, endpoint,
                endpoint + " ended the CURVE handshake: it is not the server of the key given, "
                           "or speaks no CURVE"},
           Case{"",
                {},
                endpoint,
                endpoint +
                    " ended the ZeroMQ handshake of a client without keys: it may speak only "
                    "CURVE (give its public key as the server key, and this client's "
                    "certificate), or no ZeroMQ"},
           Case{server_keys.public_key, admitted, plain_service.endpoint(),
                plain_service.endpoint() +
                    " ended the CURVE handshake: it is not the server of the key given, or "
                    "speaks no CURVE"},
       }) {
    auto refused = client(c.server_key, c.certificate, c.endpoint);
    expectToldAtOnce([&] { return refused->init(); }, client::Failure::Kind::kRejected, c.message);
  }

  // Keys that cannot be keys are refused before anything is sent.
  for (const auto& [server_key, certificate, message] :
       std::vector<std::tuple<std::string, client::Certificate, std::string>>{
           {"short", newCertificate(), "the server key is not a Z85 key of 40 characters"},
           {server_keys.public_key, {}, "a server key needs this client's certificate too"},
           {server_keys.public_key,
            {server_keys.public_key, "x"},
            "a server key needs this client's certificate too"},
       }) {
    // These fail as kTransport, not as the kRejected of a server's refusal. A missing certificate
    // and one whose secret key is a single character give the same message.
    const auto refused = client(server_key, certificate, endpoint)->init();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(client::Failure::Kind::kTransport, refused.failure().kind());
    EXPECT_TRUE(refused.failure().message().starts_with(message)) << refused.failure().message();
  }
}

}  // namespace
}  // namespace velmora::test
