// velmora-node's start-up discipline: a start that cannot work ends with one line and status 1,
// a usage error with one line and status 2, and SIGTERM ends a running node with status 0.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cluster.h"
#include "tests/harness.h"
#include "tests/service_process.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// The log's lines without the timestamp that a log outside the journal puts before the name.
std::string unstamped(const std::string& log) {
  // Walks the log line by line and cuts each one from the program's name on, so "STAMP
  // velmora-node: text" becomes "velmora-node: text" and expected lines can be compared exactly.
  // An empty log gives an empty string.
  std::string lines;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line without a newline ends at the log's last character. For "ab", end becomes 1,
    // substr(0, 2) takes both characters, and start becomes 2, which ends the loop. No newline is
    // added, so the caller can still tell that it was missing.
    if (end == std::string::npos) end = log.size() - 1;
    const std::string line = log.substr(start, end + 1 - start);
    const std::size_t name = line.find("velmora-node: ");
    // A line that lacks the name is kept whole, so unexpected output shows up in the comparison
    // and is not lost.
    lines += name == std::string::npos ? line : line.substr(name);
    start = end + 1;
  }
  return lines;
}

// Binds to port 0 of the loopback address, which lets the kernel choose a free port, and then asks
// the socket which port it got. Returns 0 when a step fails. The descriptor stays the caller's,
// and the port stays taken for as long as it is open.
int listeningPort(int fd) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the room in the address and writes back the length it used, so it
  // cannot be a constant.
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  // The port is in network byte order here; the text of an endpoint needs it in the host's.
  return ntohs(address.sin_port);
}

TEST(NodeStartTest, AStartThatCannotWorkEndsWithOneLine) {
  ScratchDirectory scratch;
  const int taken_fd = socket(AF_INET, SOCK_STREAM, 0);
  // Serves twice: as the --raft argument of the case "engine port taken" and inside the line that
  // case expects.
  const std::string taken = "127.0.0.1:" + std::to_string(listeningPort(taken_fd));
  const std::string data = (scratch.path() / "data").string();
  std::filesystem::create_directories("occupied");
  writeFile("occupied/metadata1", "");
  // A regular file where the case "data directory a file" needs a directory: making plain-file/x
  // under it fails with "Not a directory".
  writeFile("plain-file", "");
  // A cluster's credentials, the same with a secret key that others may read, and with the key
  // of another cluster's certificate.
  for (const char* made : {"good", "other"}) {
    // The program under test makes the credentials itself. A failure stops the test here, since
    // the copies below and the credential cases build on both directories.
    const ProgramRun run = runProgram({VELMORA_NODE_BINARY, "credentials", made});
    ASSERT_EQ(0, run.status) << run.err;
  }
  // As the gateway's key files: the secrets their owner's alone.
  for (const auto& [file, mode] :
       {std::pair{"tls.crt", 0644}, std::pair{"tls.key", 0600}, std::pair{"curve.key", 0644},
        std::pair{"curve.key_secret", 0600}}) {
    // Compares the whole mode, so a bit too many fails as well as a bit too few.
    EXPECT_EQ(std::filesystem::perms(mode),
              std::filesystem::status(std::string("good/") + file).permissions())
        << file;
  }
  // Without options, copying a directory takes the files directly in it, which is enough for these
  // flat directories. Their modes come along, so only the one changed next differs from "good".
  std::filesystem::copy("good", "loose");
  // Adds reading by the group to the owner's 0600. The expected line quotes "mode 0640", so the
  // two must change together.
  std::filesystem::permissions("loose/tls.key", std::filesystem::perms(0640));
  std::filesystem::copy("good", "mismatched");
  // Only the key is replaced; the certificate stays that of "good". copy_file reports an error for
  // a target that exists unless told to overwrite it.
  std::filesystem::copy_file("other/tls.key", "mismatched/tls.key",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy("good", "foreign-curve");
  // Both halves are replaced, so the pair still fits together and only its tie to the certificate
  // of "good" is broken.
  for (const char* file : {"curve.key", "curve.key_secret"}) {
    std::filesystem::copy_file(std::string("other/") + file, std::string("foreign-curve/") + file,
                               std::filesystem::copy_options::overwrite_existing);
  }

  // One run of the program: `arguments` starts with the binary, `name` only labels failures, and
  // `line` is the expected log without its timestamp and closing newline.
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    int status;
    std::string line;
  };
  const std::string prefix = "velmora-node: ";
  // Ends the usage errors of status 2, except the one about missing credentials, which carries its
  // own advice. Failures of status 1 go without it.
  const std::string help = "; see velmora-node --help";
  // Lacks --id and nothing else that is required before the network is chosen, so the case "no id"
  // gets the complaint about --id.
  const std::vector<std::string> start = {
      "--data",           data, "--raft", "127.0.0.1:1", "--listen", "tcp://127.0.0.1:1", "--peer",
      "tcp://127.0.0.1:2"};
  const std::string plain = "--insecure-plain-network";
  const std::string needs_credentials =
      prefix +
      "the engines' traffic needs the cluster's credentials: make them once with velmora-node "
      "credentials DIR, copy DIR to every node's host, and give --credentials DIR (or "
      "--insecure-plain-network, which sends everything in the clear, on a network only the nodes "
      "reach)";
  // Complete but for the choice between credentials and the plain network, which `starting`
  // appends. With nothing appended, the start must be refused for want of credentials.
  const std::vector<std::string> first = {"--id",     "1",
                                          "--data",   data,
                                          "--raft",   "127.0.0.1:1",
                                          "--listen", "tcp://127.0.0.1:1",
                                          "--peer",   "tcp://127.0.0.1:2"};
  auto starting = [&](std::vector<std::string> network) {
    std::vector<std::string> all = {VELMORA_NODE_BINARY};
    all.insert(all.end(), first.begin(), first.end());
    all.insert(all.end(), network.begin(), network.end());
    return all;
  };
  auto with = [&](std::vector<std::string> arguments) {
    std::vector<std::string> all = {VELMORA_NODE_BINARY};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
  };
  // Several cases with a malformed or missing option, such as "id zero" and "no port", also leave
  // out the network choice. They expect the complaint about the option, so they also pin that it
  // is reported ahead of missing credentials.
  const std::vector<Case> cases = {
      {"unknown option", with({"--id", "1", "--bogus"}), 2,
       prefix + "The following argument was not expected: --bogus" + help},
      {"no id", with(start), 2, prefix + "--id is required" + help},
      {"no peer endpoint",
       with({"--id", "1", "--data", data, "--raft", "127.0.0.1:1", "--listen", "tcp://127.0.0.1:1",
             plain}),
       2, prefix + "--peer is required" + help},
      {"the peer endpoint the clients'",
       with({"--id", "1", "--data", data, "--raft", "127.0.0.1:1", "--listen", "tcp://127.0.0.1:1",
             "--peer", "tcp://127.0.0.1:1", plain}),
       2,
       prefix +
           "--peer needs an endpoint of its own, where only the other nodes connect, not "
           "--listen's" +
           help},
      {"a peer endpoint advertised as every interface",
       with({"--id", "1", "--data", data, "--raft", "127.0.0.1:1", "--listen", "tcp://127.0.0.1:1",
             "--peer", "tcp://*:2", "--advertise-peer", "tcp://*:2", plain}),
       2,
       prefix +
           "--advertise-peer \"tcp://*:2\" must name this host as the other nodes reach it, not "
           "every interface" +
           help},
      {"id zero",
       with({"--id", "0", "--data", data, "--raft", "127.0.0.1:1", "--listen", "tcp://127.0.0.1:1",
             "--peer", "tcp://127.0.0.1:2"}),
       2, prefix + "--id must be a whole number from 1 up" + help},
      {"no port",
       with({"--id", "1", "--data", data, "--raft", "localhost", "--listen", "tcp://127.0.0.1:1",
             "--peer", "tcp://127.0.0.1:2"}),
       2, prefix + "--raft \"localhost\" is not HOST:PORT" + help},
      {"every interface",
       with({"--id", "1", "--data", data, "--raft", "0.0.0.0:9001", "--listen", "tcp://127.0.0.1:1",
             "--peer", "tcp://127.0.0.1:2"}),
       2,
       prefix +
           "--raft \"0.0.0.0:9001\" must name this host as the other nodes reach it, not every "
           "interface" +
           help},
      {"no transport",
       with({"--id", "1", "--data", data, "--raft", "127.0.0.1:1", "--listen", "127.0.0.1:4001",
             "--peer", "tcp://127.0.0.1:2"}),
       2,
       prefix +
           "the endpoint \"127.0.0.1:4001\" names no transport; did you mean "
           "tcp://127.0.0.1:4001?" +
           help},
      {"a new cluster's node 3",
       with({"--id", "3", "--data", data, "--raft", "127.0.0.1:1", "--listen", "tcp://127.0.0.1:1",
             "--peer", "tcp://127.0.0.1:2", plain}),
       2,
       prefix +
           "a new cluster starts with --id 1 and no --join; to add node 3 to a cluster, give "
           "--join HOST:PORT of a member" +
           help},
      {"node 1 joining",
       with({"--id", "1", "--data", data, "--raft", "127.0.0.1:1", "--listen", "tcp://127.0.0.1:1",
             "--peer", "tcp://127.0.0.1:2", "--join", "127.0.0.1:2", plain}),
       2,
       prefix + "node 1 starts a cluster of its own; a node that joins needs another --id" + help},
      {"engine port taken",
       with({"--id", "1", "--data", data, "--raft", taken, "--listen", "tcp://127.0.0.1:1",
             "--peer", "tcp://127.0.0.1:2", plain}),
       1, prefix + "cannot listen on " + taken + ": Address already in use"},
      {"data directory a file",
       with({"--id", "1", "--data", "plain-file/x", "--raft", "127.0.0.1:1", "--listen",
             "tcp://127.0.0.1:1", "--peer", "tcp://127.0.0.1:2", plain}),
       1, prefix + "cannot make the data directory plain-file/x: Not a directory"},
      {"status of nothing", with({"status", "--raft", "127.0.0.1:1", plain}), 1,
       prefix + "cannot reach the engine at 127.0.0.1:1: cannot connect to 127.0.0.1:1: Connection "
                "refused"},
      {"no credentials", starting({}), 2, needs_credentials},
      {"status without credentials", with({"status", "--raft", "127.0.0.1:1"}), 2,
       needs_credentials},
      {"credentials and plain", starting({"--credentials", "good", plain}), 2,
       prefix + "--credentials and --insecure-plain-network exclude each other" + help},
      {"no credentials there", starting({"--credentials", "nosuch"}), 1,
       prefix + "nosuch/tls.crt: No such file or directory"},
      {"a secret key others may read", starting({"--credentials", "loose"}), 1,
       prefix +
           "loose/tls.key: a secret key that group or others may use (mode 0640): allow only its "
           "owner, chmod 600 loose/tls.key"},
      {"another cluster's key", starting({"--credentials", "mismatched"}), 1,
       prefix + "mismatched/tls.key: not the key of the first certificate of mismatched/tls.crt"},
      {"another cluster's CURVE key pair", starting({"--credentials", "foreign-curve"}), 1,
       prefix + "foreign-curve/curve.key_secret: not the CURVE key pair made with the first "
                "certificate of foreign-curve/tls.crt; the files of one velmora-node credentials "
                "belong together"},
      {"credentials made again", with({"credentials", "good"}), 1,
       prefix +
           "good/tls.crt: exists, and credentials are never overwritten; make a new cluster's in "
           "a directory of their own"},
  };
  // Runs every case even after one has failed, as the checks are EXPECTs; each message names its
  // case.
  for (const Case& c : cases) {
    const ProgramRun run = runProgram(c.arguments);
    EXPECT_EQ(c.status, run.status) << c.name << ": " << run.err;
    const std::string log = unstamped(run.err);
    // The added newline makes an unfinished last line a failure too.
    EXPECT_EQ(c.line + "\n", log) << c.name;
    EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n')) << c.name << ": " << log;
    // Errors belong on standard error alone, even for the subcommands.
    EXPECT_EQ("", run.out) << c.name;
  }
  // Closed only after the loop: the case "engine port taken" needs the port held while its node
  // starts.
  close(taken_fd);
}

TEST(NodeStartTest, SigtermEndsANodeAndItsEngineWithStatusZero) {
  ScratchDirectory scratch;
  TestCluster cluster(scratch.path(),
                      TestCluster::Options{.nodes = 1, .namespaces = false, .wrapper = {}});
  ASSERT_EQ("", cluster.setUpError());
  // Taken while the node runs, because the check at the end needs the engine's process ID after
  // the node is gone.
  const pid_t engine = cluster.enginePid(1);
  // Must hold before the kill below: 0 or a negative number would address a process group instead
  // of one process.
  ASSERT_GT(engine, 0);
  const std::optional<int> status = cluster.stopNode(1, 30s);
  ASSERT_TRUE(status.has_value()) << "the node did not stop";
  // Both halves are needed. A node killed by SIGTERM itself has the raw wait status 15 on Linux,
  // whose exit-status bits read 0; only WIFEXITED tells that from a clean exit.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Signal 0 delivers nothing and only asks whether the process exists. One that has ended but has
  // not been waited for still exists, so the engine must have been reaped as well.
  EXPECT_NE(0, kill(engine, 0)) << "the engine outlived its node";
}

}  // namespace
}  // namespace velmora::test
