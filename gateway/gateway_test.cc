// The real velmora-gateway in front of the real service on port 3000, reached through the client
// library with CURVE keys, through raw sockets, and through pyzmq.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "keys/keys.h"
#include "tests/harness.h"
#include "tests/service_process.h"
#include "velmora/client.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Long enough for a sanitizer build on a busy machine; the tests only ever wait this long when
// something is wrong.
constexpr auto kPatience = seconds(30);
// How long a client that is let in may take for a reply, and how long one that is not waits.
constexpr auto kAnswered = seconds(30);
constexpr auto kRefused = milliseconds(1500);

int freePort() {
  const int port = freeLoopbackPort();
  if (port == 0) ADD_FAILURE() << "no free port";
  return port;
}

std::string endpointOf(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<no line break>");
  return lines;
}

// The length of the time the gateway puts before a log line where standard error is not the
// journal, and the space after it, when `line` begins with one; otherwise 0.
std::size_t stampLength(std::string_view line) {
  // 0 stands for a digit, + for either sign.
  constexpr std::string_view kForm = "0000-00-00T00:00:00.000+00:00 ";
  if (line.size() < kForm.size()) return 0;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const char c = line[i];
    const bool fits = kForm[i] == '0'   ? c >= '0' && c <= '9'
                      : kForm[i] == '+' ? c == '+' || c == '-'
                                        : c == kForm[i];
    if (!fits) return 0;
  }
  return kForm.size();
}

// `line` without its time, if it has one.
std::string unstamped(const std::string& line) { return line.substr(stampLength(line)); }

// velmora-gateway as a process of its own, its standard output and error going to files.
class GatewayProcess : public ChildProcess {
 public:
  GatewayProcess(const fs::path& directory, std::vector<std::string> arguments)
      : ChildProcess(directory, withProgram(std::move(arguments)),
                     "gateway-" + std::to_string(++count_) + "-", false) {}

  // Without their times, which the tests that are about them look at in standardError().
  std::vector<std::string> errorLines() const {
    std::vector<std::string> lines = linesOf(standardError());
    for (std::string& line : lines) line = unstamped(line);
    return lines;
  }

  // The first line from the `from`th on that holds `text`, once one is written.
  std::optional<std::string> waitForLine(const std::string& text, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    do {
      const std::vector<std::string> lines = errorLines();
      for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return lines[i];
      }
      std::this_thread::sleep_for(milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline && !waitExit(milliseconds(0)));
    return std::nullopt;
  }

 private:
  static std::vector<std::string> withProgram(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), VELMORA_GATEWAY);
    return arguments;
  }

  static inline int count_ = 0;
};

// Keys made by the library under test: a pair at keys/NAME and keys/NAME_secret.
keys::KeyFile makeKeys(const fs::path& directory, const std::string& name,
                       const std::string& label = "") {
  fs::create_directories(directory);
  keys::Result<keys::KeyFile> made = keys::writeCertificatePair(directory / name, label);
  EXPECT_TRUE(made.ok()) << made.failure().reason;
  return made.ok() ? *made : keys::KeyFile{};
}

// A REQ socket of its own, for what the client library cannot send: several frames.
std::string rawRequest(const client::Options& options, const std::vector<std::string>& frames) {
  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::req);
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(options.timeout.count()));
  const std::string& server_key = options.server_key;
  const client::Certificate& keys = options.certificate;
  if (!server_key.empty()) {
    socket.set(zmq::sockopt::curve_serverkey, server_key);
    socket.set(zmq::sockopt::curve_publickey, keys.public_key);
    socket.set(zmq::sockopt::curve_secretkey, keys.secret_key);
  }
  socket.connect(options.endpoint);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    socket.send(zmq::buffer(frames[i]),
                i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
  std::string reply;
  zmq::message_t frame;
  do {
    if (!socket.recv(frame)) return "<no reply>";
    if (!reply.empty()) reply += '|';
    reply += frame.to_string();
  } while (frame.more());
  return reply;
}

// The text of a reply, or the failure in angle brackets.
std::string textOf(const client::Outcome<std::string>& reply) {
  if (reply) return *reply;
  return reply.failure().kind() == client::Failure::Kind::kTimeout
             ? "<no reply>"
             : "<" + reply.failure().message() + ">";
}

// Runs `sql` on a database file as another program would.
std::string committed(const fs::path& database, const std::string& sql) {
  return runWithSqlite(database, sql);
}

// A scratch directory with the gateway's keys, a clients directory listing alice, the service
// in service/, and the gateway in front of it on a free port.
class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest()
      : keys_dir_(scratch_.path() / "keys"),
        clients_dir_(scratch_.path() / "clients"),
        service_dir_(scratch_.path() / "service"),
        server_(makeKeys(keys_dir_, "gateway.key")),
        alice_(makeKeys(keys_dir_, "alice", "alice")) {
    fs::create_directories(clients_dir_);
    fs::create_directories(service_dir_);
    fs::copy_file(keys_dir_ / "alice", clients_dir_ / "alice");
    service_.emplace(service_dir_);
    port_ = freePort();
    gateway_.emplace(scratch_.path(), gatewayArguments());
  }

  void SetUp() override {
    ASSERT_EQ(0, service_->startError());
    ASSERT_TRUE(gateway_->waitForLine("listening on ")) << errors();
  }

  std::vector<std::string> gatewayArguments() const {
    return {"--listen",  endpointOf(port_),
            "--service", "tcp://127.0.0.1:3000",
            "--key",     (keys_dir_ / "gateway.key_secret").string(),
            "--clients", clients_dir_.string()};
  }

  client::Options optionsFor(const client::Certificate& certificate,
                             std::chrono::milliseconds timeout = kAnswered) const {
    return {.endpoint = endpointOf(port_),
            .timeout = timeout,
            .server_key = server_.certificate.public_key,
            .certificate = certificate};
  }

  // One request from a fresh client with `certificate`, through the gateway.
  std::string through(const client::Certificate& certificate, const std::string& request,
                      std::chrono::milliseconds timeout = kAnswered) {
    client::Client client(optionsFor(certificate, timeout));
    return textOf(client.send(request));
  }

  bool admitted(const client::Certificate& certificate) {
    return through(certificate, "init", kRefused) == R"("Velmora Running")";
  }

  // The line of a handshake from this host with `key`, listed in the clients directory as
  // `file`.
  static std::string admittedLine(const keys::KeyFile& key, const std::string& file = "alice") {
    return "127.0.0.1 admitted: key \"" + key.certificate.public_key + "\" listed in " + file;
  }

  std::string errors() const {
    std::string text;
    for (const std::string& line : gateway_->errorLines()) text += line + "\n";
    return text;
  }

  ScratchDirectory scratch_;
  fs::path keys_dir_;
  fs::path clients_dir_;
  fs::path service_dir_;
  keys::KeyFile server_;
  keys::KeyFile alice_;
  std::optional<ServiceProcess> service_;
  int port_ = 0;
  std::optional<GatewayProcess> gateway_;
};

TEST_F(GatewayTest, RepliesAreByteForByteThoseOfADirectConnection) {
  const fs::path script = scratch_.path() / "setup.sql";
  std::ofstream(script) << "CREATE TABLE s(x);\nINSERT INTO s VALUES (1), (2);\n";
  // Every command, every fetch form, errors, a large reply and a request of several frames.
  const std::vector<std::vector<std::string>> requests = {
      {"init"},
      {"eQuery~SELECT 1~all~"},
      {"Connect~app"},
      {"eQuery~CREATE TABLE t(a INTEGER, b TEXT, c REAL, d BLOB)~~"},
      {"mQuery~INSERT INTO t(a, b, c) VALUES(?, ?, ?)~1,one,1.5/^/2,two,2.5/^/3,three,"},
      {"eQuery~INSERT INTO t(a, b, d) VALUES(?, ?, x'00ff')~~4,four"},
      {"eQuery~SELECT * FROM t ORDER BY a~all~"},
      {"eQuery~SELECT a, b FROM t ORDER BY a~1~"},
      {"eQuery~SELECT a FROM t ORDER BY a~2~"},
      {"eQuery~SELECT a FROM t WHERE a > ?~1~99"},
      {"eQuery~UPDATE t SET c = c * 2~~"},
      {"eQuery~SELECT 1e308 * 10, -1e308 * 10, 0.1 + 0.2, 9223372036854775807~1~"},
      {"eQuery~SELECT '中村', char(10), char(27)~1~"},
      {"eQuery~WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 30000) "
       "SELECT x, 'row ' || x, x * 0.5 FROM c~all~"},
      {"sQuery~" + script.string()},
      {"eQuery~SELECT sum(x) FROM s~1~"},
      {"sQuery~" + (scratch_.path() / "missing.sql").string()},
      {"mQuery~INSERT INTO nosuch VALUES(?)~1"},
      {"eQuery~SELECT * FROM nosuch~all~"},
      {"eQuery~SELECT ?~all~a,b"},
      {"eQuery~SELECT 1"},
      {"Connect"},
      {"connect~x"},
      {"init~x"},
      {""},
      {"\xff\xfe not UTF-8"},
      {"eQuery~SELECT 1~all~", "a second frame"},
      {"Close"},
      {"eQuery~SELECT 1~all~"},
  };
  const auto run = [&](const client::Options& options) {
    std::vector<std::string> replies;
    client::Client client(options);
    for (const std::vector<std::string>& frames : requests) {
      replies.push_back(frames.size() == 1 ? textOf(client.send(frames[0]))
                                           : rawRequest(options, frames));
    }
    return replies;
  };
  const std::vector<std::string> through_gateway = run(optionsFor(alice_.certificate));

  // The same requests straight to a service started afresh in a directory of its own.
  service_.reset();
  const fs::path direct_dir = scratch_.path() / "direct";
  fs::create_directories(direct_dir);
  service_.emplace(direct_dir);
  const std::vector<std::string> direct =
      run({.endpoint = "tcp://127.0.0.1:3000", .timeout = kAnswered, .wait_for_service = true});

  ASSERT_EQ(requests.size(), through_gateway.size());
  ASSERT_EQ(requests.size(), direct.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(direct[i], through_gateway[i]) << "request: " << requests[i][0];
    EXPECT_FALSE(direct[i].starts_with("<")) << "request: " << requests[i][0];
  }
  EXPECT_TRUE(gateway_->waitForLine(admittedLine(alice_)));
}

TEST_F(GatewayTest, AKeyThatIsNotListedIsRefusedAtTheHandshakeAndNothingLands) {
  ASSERT_EQ("true", through(alice_.certificate, "Connect~app"));
  ASSERT_EQ("true", through(alice_.certificate, "eQuery~CREATE TABLE t(v)~~"));
  const keys::KeyFile mallory = makeKeys(keys_dir_, "mallory", "mallory");
  const std::size_t before = gateway_->errorLines().size();

  // The client is told at once, not when its limit of half a minute is over.
  const auto start = std::chrono::steady_clock::now();
  client::Client refused(optionsFor(mallory.certificate));
  const client::Outcome<std::string> reply =
      refused.send("eQuery~INSERT INTO t VALUES('from mallory')~~");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAnswered / 3);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(client::Failure::Kind::kRejected, reply.failure().kind());
  EXPECT_EQ(endpointOf(port_) + " refused this client's key", reply.failure().message());
  const std::string refusal = "127.0.0.1 refused: key \"" + mallory.certificate.public_key +
                              "\" listed in no file of " + clients_dir_.string();
  EXPECT_EQ(refusal, gateway_->waitForLine("refused", before).value_or("<no line>"));

  EXPECT_EQ("0", committed(service_dir_ / "app.db", "SELECT count(*) FROM t"));
  EXPECT_EQ("[0]", through(alice_.certificate, "eQuery~SELECT count(*) FROM t~1~"));
  // One line for the one refused handshake, and one for alice's that followed.
  const std::vector<std::string> lines = gateway_->errorLines();
  EXPECT_EQ((std::vector<std::string>{refusal, admittedLine(alice_)}),
            std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()));
}

// velmora-cli takes its keys from its options or, without them, from the environment, as a
// script would set them once; a key the gateway does not list is told at once, exit 2.
TEST_F(GatewayTest, TheCliGetsThroughWithItsKeysFromOptionsOrTheEnvironment) {
  const std::string gateway_key = (keys_dir_ / "gateway.key").string();
  const std::string alice_key = (keys_dir_ / "alice_secret").string();
  const keys::KeyFile mallory = makeKeys(keys_dir_, "mallory");
  const std::string mallory_key = (keys_dir_ / "mallory_secret").string();
  const std::string renamed_secret = (keys_dir_ / "gateway.pem").string();
  fs::copy_file(keys_dir_ / "gateway.key_secret", renamed_secret);
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--endpoint", endpointOf(port_), "--server-key", gateway_key, "--key", alice_key, "ping"},
       {},
       0,
       "\"Velmora Running\"\n",
       ""},
      {{"Connect~app", "eQuery~SELECT 6 * 7~1~"},
       {"VELMORA_ENDPOINT=" + endpointOf(port_), "VELMORA_SERVER_KEY=" + gateway_key,
        "VELMORA_KEY=" + alice_key},
       0,
       "true\n[42]\n",
       ""},
      // An option wins over the environment.
      {{"--key", mallory_key, "ping"},
       {"VELMORA_ENDPOINT=" + endpointOf(port_), "VELMORA_SERVER_KEY=" + gateway_key,
        "VELMORA_KEY=" + alice_key},
       2,
       "",
       "velmora-cli: " + endpointOf(port_) + " refused this client's key\n"},
      {{"--endpoint", endpointOf(port_), "ping"},
       {},
       2,
       "",
       "velmora-cli: " + endpointOf(port_) +
           " ended the ZeroMQ handshake of a client without keys"},
      // The server's secret certificate given for its public one, by either name.
      {{"--endpoint", endpointOf(port_), "--server-key", gateway_key + "_secret", "--key",
        alice_key, "ping"},
       {},
       2,
       "",
       "velmora-cli: " + gateway_key +
           "_secret: a secret certificate, given as the server key: give the server's public "
           "certificate, " +
           gateway_key + "\n"},
      {{"--endpoint", endpointOf(port_), "--key", alice_key, "ping"},
       {"VELMORA_SERVER_KEY=" + renamed_secret},
       2,
       "",
       "velmora-cli: " + renamed_secret +
           ": a secret certificate, given as the server key: give the server's public "
           "certificate (the file without _secret)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command = {VELMORA_CLI, "--timeout", "30"};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = runProgram(command, "", c.environment);
    SCOPED_TRACE(c.arguments.back() + ": " + run.err);
    // A refusal comes at once, not at the end of the half minute.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(c.out, run.out);
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
  }
}

TEST_F(GatewayTest, PlainTextAndAWrongServerKeyGetNothingThrough) {
  ASSERT_EQ("true", through(alice_.certificate, "Connect~app"));
  ASSERT_EQ("true", through(alice_.certificate, "eQuery~CREATE TABLE t(v)~~"));
  const keys::KeyFile impostor = makeKeys(keys_dir_, "impostor");
  struct Case {
    std::string name;
    client::Options options;
  };
  std::vector<Case> cases = {
      {"plain text", {.endpoint = endpointOf(port_), .timeout = kAnswered}},
      {"the server key of another gateway",
       {.endpoint = endpointOf(port_),
        .timeout = kAnswered,
        .server_key = impostor.certificate.public_key,
        .certificate = alice_.certificate}},
      {"a listed client's public key with another secret key",
       {.endpoint = endpointOf(port_),
        .timeout = kAnswered,
        .server_key = server_.certificate.public_key,
        .certificate = {alice_.certificate.public_key, impostor.certificate.secret_key}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = gateway_->errorLines().size();
    client::Client client(c.options);
    // Each is told at once that the handshake failed, not when its limit is over.
    const auto start = std::chrono::steady_clock::now();
    const client::Outcome<std::string> reply =
        client.send("eQuery~INSERT INTO t VALUES('" + c.name + "')~~");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAnswered / 3);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(client::Failure::Kind::kRejected, reply.failure().kind())
        << reply.failure().message();
    c.options.timeout = kRefused;
    EXPECT_EQ("<no reply>",
              rawRequest(c.options, {"eQuery~INSERT INTO t VALUES('two frames')~~", "more"}));
    for (std::size_t i = before; i < gateway_->errorLines().size(); ++i) {
      EXPECT_EQ(std::string::npos, gateway_->errorLines()[i].find("admitted")) << errors();
    }
  }
  EXPECT_EQ("0", committed(service_dir_ / "app.db", "SELECT count(*) FROM t"));
  EXPECT_EQ("[0]", through(alice_.certificate, "eQuery~SELECT count(*) FROM t~1~"));
}

TEST_F(GatewayTest, KeyFilesAddedOrRemovedCountForNewConnectionsWithoutARestart) {
  const keys::KeyFile bob = makeKeys(keys_dir_, "bob", "bob");
  ASSERT_TRUE(admitted(alice_.certificate));
  ASSERT_FALSE(admitted(bob.certificate));

  // A step changes the directory, waits for the gateway's line that it took the change up, and
  // checks who is let in.
  const auto step = [&](const std::string& what, const std::function<void()>& change,
                        const std::string& line, const std::vector<const keys::KeyFile*>& in,
                        const std::vector<const keys::KeyFile*>& out) {
    SCOPED_TRACE(what);
    const std::size_t before = gateway_->errorLines().size();
    change();
    if (!line.empty()) {
      EXPECT_TRUE(gateway_->waitForLine(line, before)) << errors();
    }
    for (const keys::KeyFile* key : in) EXPECT_TRUE(admitted(key->certificate)) << key->name;
    for (const keys::KeyFile* key : out) EXPECT_FALSE(admitted(key->certificate)) << key->name;
  };

  // The last look at the directory, alice's handshake, and the change fall in one second.
  const std::time_t start = std::time(nullptr);
  while (std::time(nullptr) == start) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(admitted(alice_.certificate));
  step("a file added in the second of the last look",
       [&] { fs::copy_file(keys_dir_ / "bob", clients_dir_ / "bob"); }, "now 2 keys; added bob",
       {&alice_, &bob}, {});

  step("a file removed", [&] { fs::remove(clients_dir_ / "alice"); }, "now 1 key; removed alice",
       {&bob}, {&alice_});

  // A look that goes by the number of files, their total size or the newest modification time in
  // whole seconds, as czmq's certificate store does, misses a key file replaced by one of the same
  // size within that second, or by one with an older time while another file holds the newest.
  const keys::KeyFile first = makeKeys(keys_dir_, "first");
  const keys::KeyFile second = makeKeys(keys_dir_, "second");
  ASSERT_EQ(fs::file_size(keys_dir_ / "first"), fs::file_size(keys_dir_ / "second"));
  const std::time_t now = std::time(nullptr);
  while (std::time(nullptr) == now) std::this_thread::sleep_for(milliseconds(1));
  step("a key file added", [&] { fs::copy_file(keys_dir_ / "first", clients_dir_ / "rotated"); },
       "added rotated", {&first}, {});
  step("the key file rewritten in place with another key within the second",
       [&] {
         std::ofstream(clients_dir_ / "rotated", std::ios::trunc) << readFile(keys_dir_ / "second");
       },
       "now 2 keys; added rotated", {&second, &bob}, {&first});
  step("bob's file given the newest time",
       [&] {
         const struct timespec later[2] = {{now + 86400, 0}, {now + 86400, 0}};
         utimensat(AT_FDCWD, (clients_dir_ / "bob").c_str(), later, 0);
       },
       "", {&second, &bob}, {});
  step("the key file replaced by rename with an older one",
       [&] {
         fs::copy_file(keys_dir_ / "first", clients_dir_ / ".incoming");
         const struct timespec older[2] = {{now - 86400, 0}, {now - 86400, 0}};
         utimensat(AT_FDCWD, (clients_dir_ / ".incoming").c_str(), older, 0);
         fs::rename(clients_dir_ / ".incoming", clients_dir_ / "rotated");
       },
       "now 2 keys; added rotated", {&first, &bob}, {&second});

  // Files that give no key are told once and change nothing; the same key in two files is one
  // key, which stays until the last of them goes.
  step("no certificate", [&] { std::ofstream(clients_dir_ / "notes.txt") << "not a key\n"; },
       "notes.txt: not a CURVE certificate (line 1): skipped", {&bob, &first}, {});
  step("a copy of bob's key", [&] { fs::copy_file(keys_dir_ / "bob", clients_dir_ / "bob.copy"); },
       "bob.copy: skipped, the same key as bob", {&bob}, {});
  step("bob's first file removed", [&] { fs::remove(clients_dir_ / "bob"); }, "", {&bob}, {});
  step("bob's last file removed", [&] { fs::remove(clients_dir_ / "bob.copy"); },
       "now 1 key; removed bob", {&first}, {&bob});
  step("a secret certificate",
       [&] { fs::copy_file(keys_dir_ / "bob_secret", clients_dir_ / "bob_secret"); },
       "bob_secret: skipped, a secret certificate does not belong among the clients", {}, {&bob});

  // A name of any length, which a fixed buffer for a certificate's metadata would not hold.
  const keys::KeyFile long_name = makeKeys(keys_dir_, "long", std::string(2000, 'n'));
  step("a certificate with a long name",
       [&] { fs::copy_file(keys_dir_ / "long", clients_dir_ / "long"); }, "now 2 keys; added nnn",
       {&long_name, &first}, {});

  EXPECT_FALSE(gateway_->waitExit(milliseconds(0))) << "the gateway ended: " << errors();
}

TEST_F(GatewayTest, EightClientsAtOnceEachGetTheirOwnReplies) {
  constexpr int kClients = 8;
  constexpr int kRequests = 50;
  std::vector<keys::KeyFile> keys;
  for (int i = 0; i < kClients; ++i) {
    keys.push_back(makeKeys(keys_dir_, "client" + std::to_string(i)));
    fs::copy_file(keys_dir_ / ("client" + std::to_string(i)),
                  clients_dir_ / ("client" + std::to_string(i)));
  }
  ASSERT_TRUE(gateway_->waitForLine("now 9 keys")) << errors();
  ASSERT_EQ("true", through(alice_.certificate, "Connect~app"));
  std::vector<std::vector<std::string>> wrong(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      client::Client client(optionsFor(keys[i].certificate));
      for (int n = 0; n < kRequests; ++n) {
        const std::string mine = std::to_string(i) + "," + std::to_string(n);
        const std::string expected =
            "[\"" + std::to_string(i) + "\",\"" + std::to_string(n) + "\"]";
        const std::string reply = textOf(client.send("eQuery~SELECT ?, ?~1~" + mine));
        if (reply != expected) wrong[i].push_back(mine + " -> " + reply);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(std::vector<std::string>{}, wrong[i]) << "client " << i;
  }
}

TEST_F(GatewayTest, AServiceRestartedBehindTheGatewayIsReachedAgain) {
  ASSERT_EQ("true", through(alice_.certificate, "Connect~app"));
  ASSERT_EQ("true", through(alice_.certificate, "eQuery~CREATE TABLE t(v)~~"));
  ASSERT_EQ("true", through(alice_.certificate, "eQuery~INSERT INTO t VALUES('before')~~"));
  client::Client client(optionsFor(alice_.certificate));
  ASSERT_EQ(R"("Velmora Running")", textOf(client.send("init")));

  service_.reset();
  // Sent while no service runs: it waits at the gateway and is answered by the next service,
  // which starts with no database open.
  std::string waiting;
  std::thread sender([&] { waiting = textOf(client.send("Connect~app")); });
  std::this_thread::sleep_for(milliseconds(300));
  service_.emplace(service_dir_);
  ASSERT_EQ(0, service_->startError());
  sender.join();
  EXPECT_EQ("true", waiting);
  EXPECT_EQ(R"([["before"]])", textOf(client.send("eQuery~SELECT v FROM t~all~")));
  EXPECT_EQ("true", through(alice_.certificate, "eQuery~INSERT INTO t VALUES('after')~~"));
  EXPECT_EQ("2", committed(service_dir_ / "app.db", "SELECT count(*) FROM t"));
  EXPECT_FALSE(gateway_->waitExit(milliseconds(0))) << errors();
}

// A gateway started before the service, or whose service goes away, says so once, and once more
// when the service answers.
TEST_F(GatewayTest, ItTellsWhenTheServiceDoesNotAnswerAndWhenItAnswersAgain) {
  const std::string down =
      "the service does not answer: nothing answers at tcp://127.0.0.1:3000: connection refused; "
      "clients' requests wait until it answers: start it, or give --service where it listens";
  const std::string up = "the service at tcp://127.0.0.1:3000 answers now";
  const auto started = [&](int port) {
    return "listening on " + endpointOf(port) + " for 1 client key of " + clients_dir_.string() +
           ", forwarding to tcp://127.0.0.1:3000";
  };
  service_.reset();
  port_ = freePort();
  GatewayProcess late(scratch_.path(), gatewayArguments());
  ASSERT_TRUE(late.waitForLine(down)) << late.standardError();
  // Its check may meet the service as it ends, whose port still takes a connection and then
  // drops it: the line says so instead.
  ASSERT_TRUE(gateway_->waitForLine("the service does not answer: ")) << errors();
  service_.emplace(service_dir_);
  ASSERT_EQ(0, service_->startError());
  ASSERT_TRUE(late.waitForLine(up)) << late.standardError();
  ASSERT_TRUE(gateway_->waitForLine(up)) << errors();
  EXPECT_EQ(R"("Velmora Running")", through(alice_.certificate, "init"));
  std::vector<std::string> lines = late.errorLines();
  lines.resize(3);
  EXPECT_EQ((std::vector<std::string>{started(port_), down, up}), lines);
}

TEST_F(GatewayTest, APyzmqClientWithPyzmqKeysGetsThroughAGatewayWithPyzmqKeys) {
  if (std::system("/usr/bin/python3 -c 'import zmq.auth' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-zmq is not installed";
  }
  const fs::path py = scratch_.path() / "py";
  fs::create_directories(py / "clients");
  const std::string make =
      "/usr/bin/python3 -c 'import zmq.auth; "
      "zmq.auth.create_certificates(\"" +
      py.string() +
      "\", \"server\"); "
      "zmq.auth.create_certificates(\"" +
      py.string() + "\", \"client\")'";
  ASSERT_EQ(0, std::system(make.c_str()));
  fs::rename(py / "client.key", py / "clients" / "client.key");
  // pyzmq writes a secret file with the umask's mode; ssh's rule asks for the owner's alone.
  ASSERT_EQ(0, chmod((py / "server.key_secret").c_str(), 0600));
  const int port = freePort();
  GatewayProcess gateway(
      scratch_.path(), {"--listen", endpointOf(port), "--key", (py / "server.key_secret").string(),
                        "--clients", (py / "clients").string()});
  ASSERT_TRUE(gateway.waitForLine("listening on "));

  const fs::path program = scratch_.path() / "client.py";
  std::ofstream(program) << "import sys, zmq, zmq.auth\n"
                            "server, _ = zmq.auth.load_certificate(sys.argv[1])\n"
                            "public, secret = zmq.auth.load_certificate(sys.argv[2])\n"
                            "socket = zmq.Context().socket(zmq.REQ)\n"
                            "socket.curve_serverkey = server\n"
                            "socket.curve_publickey = public\n"
                            "socket.curve_secretkey = secret\n"
                            "socket.rcvtimeo = 30000\n"
                            "socket.linger = 0\n"
                            "socket.connect(sys.argv[3])\n"
                            "for request in sys.argv[4:]:\n"
                            "    socket.send_string(request)\n"
                            "    print(socket.recv_string())\n";
  const std::string command = "/usr/bin/python3 " + program.string() + " " +
                              (py / "server.key").string() + " " +
                              (py / "client.key_secret").string() + " " + endpointOf(port) +
                              " init Connect~py 'eQuery~SELECT 1 + 1, ?~1~py'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  EXPECT_EQ(0, pclose(pipe));
  EXPECT_EQ("\"Velmora Running\"\ntrue\n[2,\"py\"]\n", output);
  EXPECT_TRUE(gateway.waitForLine("\" listed in client.key"));
}

TEST(GatewayStartTest, AStartThatCannotWorkEndsWithOneLineBeforeListening) {
  ScratchDirectory scratch;
  const fs::path keys_dir = scratch.path() / "keys";
  makeKeys(keys_dir, "gateway.key");
  const fs::path secret = keys_dir / "gateway.key_secret";
  const fs::path clients = scratch.path() / "clients";
  fs::create_directories(clients);
  std::ofstream(keys_dir / "text") << "a key, surely\n";
  fs::copy_file(secret, keys_dir / "shared_secret");
  chmod((keys_dir / "shared_secret").c_str(), 0640);
  fs::copy_file(secret, keys_dir / "unreadable_secret");
  chmod((keys_dir / "unreadable_secret").c_str(), 0);
  // A port another socket listens on.
  const int taken_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(0, bind(taken_fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(taken_fd, 1));
  ASSERT_EQ(0, getsockname(taken_fd, reinterpret_cast<sockaddr*>(&address), &size));
  const std::string taken = endpointOf(ntohs(address.sin_port));
  const std::string free = endpointOf(freePort());

  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    int status;
    std::string line;  // the one line on standard error
  };
  // The arguments of a start that works, with `option` given `value` instead ("" leaves it out)
  // and `extra` after them.
  const auto with = [&](const std::string& option, const std::string& value,
                        const std::vector<std::string>& extra = {}) {
    std::map<std::string, std::string> options = {
        {"--listen", free}, {"--key", secret.string()}, {"--clients", clients.string()}};
    if (!option.empty()) options[option] = value;
    std::vector<std::string> arguments;
    for (const auto& [name, given] : options) {
      if (given.empty()) continue;
      arguments.push_back(name);
      arguments.push_back(given);
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  };
  const std::string prefix = "velmora-gateway: ";
  std::vector<Case> cases = {
      {"unknown option", with("", "", {"--bogus"}), 2,
       prefix + "The following argument was not expected: --bogus; see velmora-gateway --help"},
      {"stray word", with("", "", {"extra"}), 2,
       prefix + "The following argument was not expected: extra; see velmora-gateway --help"},
      {"no clients", with("--clients", ""), 2,
       prefix + "--clients is required; see velmora-gateway --help"},
      {"no key file", with("--key", (keys_dir / "nothing").string()), 1,
       prefix + (keys_dir / "nothing").string() + ": No such file or directory"},
      {"a directory as key", with("--key", keys_dir.string()), 1,
       prefix + keys_dir.string() + ": not a regular file"},
      {"the public certificate as key", with("--key", (keys_dir / "gateway.key").string()), 1,
       prefix + (keys_dir / "gateway.key").string() + ": a public certificate, with no secret key"},
      {"no certificate as key", with("--key", (keys_dir / "text").string()), 1,
       prefix + (keys_dir / "text").string() + ": not a CURVE certificate (line 1)"},
      {"a secret key group may read", with("--key", (keys_dir / "shared_secret").string()), 1,
       prefix + (keys_dir / "shared_secret").string() +
           ": a secret key that group or others may use (mode 0640): allow only its owner, "
           "chmod 600 " +
           (keys_dir / "shared_secret").string()},
      {"no clients directory", with("--clients", (scratch.path() / "none").string()), 1,
       prefix + (scratch.path() / "none").string() + ": No such file or directory"},
      {"a file as clients directory", with("--clients", secret.string()), 1,
       prefix + secret.string() + ": not a directory"},
      {"a port in use", with("--listen", taken), 1,
       prefix + "cannot listen on " + taken + ": Address already in use"},
      {"an endpoint without a port", with("--listen", "tcp://127.0.0.1"), 1,
       prefix + "cannot listen on tcp://127.0.0.1: Invalid argument"},
      {"an unknown transport", with("--listen", "bogus://x"), 1,
       prefix + "cannot listen on bogus://x: Protocol not supported"},
      {"an endpoint without its transport", with("--listen", "127.0.0.1:4001"), 1,
       prefix + "--listen: the endpoint \"127.0.0.1:4001\" names no transport; did you mean "
                "tcp://127.0.0.1:4001?"},
      {"a service endpoint without its transport", with("--service", "localhost:3000"), 1,
       prefix + "--service: the endpoint \"localhost:3000\" names no transport; did you mean "
                "tcp://localhost:3000?"},
      {"a port the system picks", with("--listen", "tcp://127.0.0.1:*"), 1,
       prefix + "--listen tcp://127.0.0.1:*: give a port; one the system picks would be known to "
                "no client"},
      {"two service endpoints", with("--service", "tcp://127.0.0.1:3000,tcp://127.0.0.1:3002"), 1,
       prefix + "--service tcp://127.0.0.1:3000,tcp://127.0.0.1:3002: one endpoint, without \",\""},
      {"a service endpoint of an unknown transport", with("--service", "bogus://x"), 1,
       prefix + "cannot connect to --service bogus://x: Protocol not supported"},
  };
  // Permissions do not stop root from reading.
  if (geteuid() != 0) {
    cases.push_back({"an unreadable key", with("--key", (keys_dir / "unreadable_secret").string()),
                     1,
                     prefix + (keys_dir / "unreadable_secret").string() + ": Permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayProcess gateway(scratch.path(), c.arguments);
    const std::optional<int> status = gateway.waitExit(kPatience);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(c.status, WEXITSTATUS(*status));
    EXPECT_EQ(std::vector<std::string>{c.line}, gateway.errorLines());
    // A start that fails is logged; a command line it cannot run is answered.
    EXPECT_EQ(c.status == 1, stampLength(gateway.standardError()) > 0) << gateway.standardError();
    EXPECT_EQ("", gateway.standardOutput());
  }
  close(taken_fd);
}

// systemd sets JOURNAL_STREAM to the device and inode of the stream it gives a service as standard
// error; a program started from such a service inherits the variable, but not always the stream.
TEST(GatewayStartTest, ItsLinesCarryTheLocalTimeUnlessStandardErrorIsTheJournal) {
  ScratchDirectory scratch;
  makeKeys(scratch.path() / "keys", "gateway.key");
  const std::string missing = (scratch.path() / "missing").string();
  const std::string line = "velmora-gateway: " + missing + ": No such file or directory\n";
  struct Case {
    std::string environment;  // shell commands run before the gateway
    std::string offset;       // from UTC, in the line's time; none for a line without one
  };
  for (const Case& c : {
           Case{"unset JOURNAL_STREAM; export TZ=UTC0", "+00:00"},
           Case{"unset JOURNAL_STREAM; export TZ=XYZ-5:30", "+05:30"},
           Case{"export TZ=ABC+3 JOURNAL_STREAM=0:0", "-03:00"},
           Case{"export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2)", ""},
       }) {
    SCOPED_TRACE(c.environment);
    const ProgramRun run = runProgram(
        {"/bin/sh", "-c", c.environment + "; exec \"$@\"", "sh", VELMORA_GATEWAY, "--key",
         (scratch.path() / "keys" / "gateway.key_secret").string(), "--clients", missing});
    EXPECT_EQ(1, run.status);
    if (c.offset.empty()) {
      EXPECT_EQ(line, run.err);
      continue;
    }
    const std::size_t stamp = stampLength(run.err);
    ASSERT_NE(0u, stamp) << run.err;
    EXPECT_EQ(c.offset + " ", run.err.substr(stamp - 7, 7)) << run.err;
    EXPECT_EQ(line, run.err.substr(stamp));
  }
}

TEST(GatewayStartTest, SigtermAndSigintEndItPromptlyWithStatusZero) {
  ScratchDirectory scratch;
  const keys::KeyFile server = makeKeys(scratch.path() / "keys", "gateway.key");
  const keys::KeyFile alice = makeKeys(scratch.path() / "keys", "alice");
  fs::create_directories(scratch.path() / "clients");
  fs::copy_file(scratch.path() / "keys" / "alice", scratch.path() / "clients" / "alice");
  struct Case {
    std::string name;
    int signal;
    // Requests sent before the signal, without waiting for replies, to a service that is away.
    int backlog;
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM, 0}, Case{"SIGINT", SIGINT, 0},
                        Case{"SIGTERM with the queue to the service full", SIGTERM, 5000}}) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    GatewayProcess gateway(
        scratch.path(), {"--listen", endpointOf(port), "--service", endpointOf(freePort()), "--key",
                         (scratch.path() / "keys" / "gateway.key_secret").string(), "--clients",
                         (scratch.path() / "clients").string()});
    ASSERT_TRUE(gateway.waitForLine("listening on "));
    zmq::context_t context;
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    dealer.set(zmq::sockopt::sndtimeo, 0);
    dealer.set(zmq::sockopt::curve_serverkey, server.certificate.public_key);
    dealer.set(zmq::sockopt::curve_publickey, alice.certificate.public_key);
    dealer.set(zmq::sockopt::curve_secretkey, alice.certificate.secret_key);
    dealer.connect(endpointOf(port));
    if (c.backlog > 0) {
      ASSERT_TRUE(gateway.waitForLine("listed in alice"));
      int sent = 0;
      // Until every queue on the way is full, which takes well under this.
      const auto deadline = std::chrono::steady_clock::now() + seconds(3);
      while (sent < c.backlog && std::chrono::steady_clock::now() < deadline) {
        if (dealer.send(zmq::str_buffer(""),
                        zmq::send_flags::sndmore | zmq::send_flags::dontwait) &&
            dealer.send(zmq::str_buffer("init"), zmq::send_flags::dontwait)) {
          ++sent;
        } else {
          std::this_thread::sleep_for(milliseconds(1));
        }
      }
      // Time for the proxy to fill its queue to the service and block on it.
      std::this_thread::sleep_for(milliseconds(500));
    }
    ASSERT_EQ(0, kill(gateway.pid(), c.signal));
    // Within a second as a rule; the bound only tells a stop from a hang.
    const std::optional<int> status = gateway.waitExit(seconds(5));
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(0, WEXITSTATUS(*status));
  }
}

}  // namespace
}  // namespace velmora::test
