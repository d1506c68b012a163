// velmora-cli as a person or a script runs it, against the real executable on port 3000.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "tests/harness.h"
#include "tests/service_process.h"

extern char** environ;

namespace velmora::test {
namespace {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string describe(const std::vector<std::string>& arguments) {
  std::string text = "velmora-cli";
  for (const std::string& argument : arguments) text += " '" + argument + "'";
  return text;
}

// Runs velmora-cli in the current directory with `input` as its standard input, and waits for
// its end.
CliRun runCli(const std::vector<std::string>& arguments, std::string_view input = "") {
  writeFile("cli-stdin.txt", input);
  std::vector<std::string> words = {VELMORA_CLI};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "cli-stdin.txt", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "cli-stdout.txt", O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "cli-stderr.txt", O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  CliRun run;
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(error);
    return run;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = readFile("cli-stdout.txt");
  run.err = readFile("cli-stderr.txt");
  return run;
}

// A free TCP port of the loopback interface, found by binding to it and letting it go.
std::string freeEndpoint() {
  zmq::context_t context;
  zmq::socket_t probe(context, zmq::socket_type::rep);
  probe.bind("tcp://127.0.0.1:*");
  return probe.get(zmq::sockopt::last_endpoint);
}

// Something on a free port that answers in place of the service: `replies` in turn, then "true"
// to every request after them.
class FakePeer {
 public:
  explicit FakePeer(std::vector<std::string> replies)
      : replies_(std::move(replies)), socket_(context_, zmq::socket_type::rep) {
    socket_.bind("tcp://127.0.0.1:*");
    endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePeer() { stop(); }

  const std::string& endpoint() const { return endpoint_; }
  // Every request received, once the peer has stopped.
  const std::vector<std::string>& stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve() {
    while (!stopping_) {
      zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) == 0) continue;
      zmq::message_t request;
      if (!socket_.recv(request)) continue;
      const std::size_t turn = received_.size();
      received_.push_back(request.to_string());
      socket_.send(zmq::buffer(turn < replies_.size() ? replies_[turn] : std::string("true")));
    }
  }

  std::vector<std::string> replies_;
  zmq::context_t context_;
  zmq::socket_t socket_;
  std::string endpoint_;
  std::vector<std::string> received_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The service in a fresh directory, with app.db open and its table t(a, b) empty.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, service_.startError());
    ASSERT_EQ("true", client_.request("Connect~app"));
    ASSERT_EQ("true", client_.request("eQuery~CREATE TABLE t(a, b)~~"));
  }
  std::string Request(std::string_view text) { return client_.request(text); }

  ScratchDirectory directory_;
  ServiceProcess service_{directory_.path()};
  PortClient client_;
};

TEST_F(CliTest, ExitStatusTellsSuccessAnErrorReplyAndAProblem) {
  const std::string nobody = freeEndpoint();
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string error;  // a part of standard error, which is empty on success
  };
  const std::vector<Case> cases = {
      {{"init"}, 0, ""},
      {{"--timeout", "0.5", "ping"}, 0, ""},
      {{"ping", "--timeout", "2.5", "--table"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--table", "eQuery~SELECT * FROM nosuch~all~"}, 1, "Error: no such table: nosuch\n"},
      {{"--table", "exec", "INSERT INTO nosuch VALUES(1)"}, 1, "Error: no such table: nosuch\n"},
      {{"--endpoint", nobody, "--timeout", "0.2", "ping"},
       2,
       "velmora-cli: nothing answers at " + nobody + ": connection refused\n"},
      {{"--endpoint", "localhost:3000", "init"},
       2,
       "velmora-cli: cannot connect to localhost:3000"},
      // Sent, this would store "Smith" and " John" without any error.
      {{"exec", "INSERT INTO t VALUES(?, ?)", "Smith, John"},
       2,
       "velmora-cli: value 1 holds \",\", which would split it into two values\n"},
      {{"connect", "a~b"}, 2, "velmora-cli: the database name holds \"~\""},
      {{"query", "SELECT ?", ""}, 2, "velmora-cli: a single empty value cannot be sent"},
      {{"--timeout", "0", "init"}, 2, "velmora-cli: --timeout: must be a positive number"},
      {{"--timeout", "inf", "init"}, 2, "velmora-cli: --timeout: must be a positive number"},
      {{"--timeout", "ten", "init"}, 2, "velmora-cli: --timeout: must be a positive number"},
      {{"--json", "--table", "init"}, 2, "velmora-cli: --json excludes --table"},
      {{"query"}, 2, "velmora-cli: SQL is required"},
      {{"query", "SELECT 1", "--fetch", "-1"}, 2, "velmora-cli: --fetch: must be all or a whole"},
      {{"batch", "INSERT INTO t VALUES(?, ?)"}, 2, "velmora-cli: FILE is required"},
      {{"--nosuch", "init"}, 2, "--nosuch"},
      {{"init", "ping"}, 2, "velmora-cli: \"init\" is not part of ping"},
      {{"connect", "app", "now"}, 2, "velmora-cli: \"now\" is not part of connect"},
  };
  for (const Case& c : cases) {
    const CliRun run = runCli(c.arguments);
    SCOPED_TRACE(describe(c.arguments) + "\nstdout: " + run.out + "\nstderr: " + run.err);
    EXPECT_EQ(c.status, run.status);
    if (c.error.empty()) {
      EXPECT_EQ("", run.err);
    } else {
      EXPECT_NE(std::string::npos, run.err.find(c.error));
      EXPECT_EQ("", run.out);
    }
  }
  EXPECT_EQ("[[0]]", Request("eQuery~SELECT count(*) FROM t~all~"));
}

TEST_F(CliTest, TableCellsShowValuesExactlyAndControlCharactersAsEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NULL", "NULL"},
      {"3.0", "3.0"},
      {"0.1", "0.1"},
      {"1e300", "1e+300"},
      {"-9e999", "-Infinity"},
      {"-9223372036854775807 - 1", "-9223372036854775808"},
      {"9007199254740993", "9007199254740993"},
      {"'a' || char(10) || 'b'", "a\\nb"},
      {"char(9, 13)", "\\t\\r"},
      {"char(27) || '[2J'", "\\x1b[2J"},
      {"char(127, 1)", "\\x7f\\x01"},
      {"char(128, 133, 159, 160)", "\\x80\\x85\\x9f\u00a0"},
      {"'x' || char(0) || 'y'", "x\\x00y"},
      {"char(8238) || 'cba'", "\\u202ecba"},
      {"char(8232)", "\\u2028"},
      {"'\\'", "\\"},
      {"CAST(x'ff' AS TEXT)", "\ufffd"},
      {"x'00ff'", "AP8="},
  };
  // Every value in one row: the rules of each cell are tested beside the renderer; here the
  // values travel from SQLite through the service to the terminal.
  std::string sql = "SELECT ";
  std::string line = "│";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    sql += (i > 0 ? ", " : "") + cases[i].first;
    line += " " + cases[i].second + " │";
  }
  const CliRun run = runCli({"--table", "query", sql});
  ASSERT_EQ(0, run.status) << run.err;
  const std::size_t first_line = run.out.find('\n');
  const std::size_t second_line = run.out.find('\n', first_line + 1);
  ASSERT_NE(std::string::npos, second_line) << run.out;
  EXPECT_EQ(line, run.out.substr(first_line + 1, second_line - first_line - 1));
}

// Wide and combining characters and escapes take the columns a terminal gives them; numbers
// are aligned right.
TEST_F(CliTest, TableAlignsColumnsByDisplayWidthInBoxBorders) {
  const CliRun run = runCli({"--table", "query",
                             "SELECT 1, 'abc', NULL, 'a' || char(10) || 'b' "
                             "UNION ALL SELECT 12345, '中', 3.0, 'e' || char(769, 9)"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ(
      "┌───────┬─────┬──────┬──────┐\n"
      "│     1 │ abc │ NULL │ a\\nb │\n"
      "│ 12345 │ 中  │  3.0 │ e\u0301\\t  │\n"
      "└───────┴─────┴──────┴──────┘\n",
      run.out);
  EXPECT_EQ("", run.err);
}

TEST_F(CliTest, TableModeShowsEveryReplyFormAndErrorRepliesOnStandardError) {
  const CliRun run =
      runCli({"--table", "init", "Connect~app", "eQuery~SELECT 1 WHERE 0~all~",
              "eQuery~SELECT 1 WHERE 0~1~", "eQuery~SELECT nosuch~all~", "eQuery~SELECT 7~1~"});
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(
      "Velmora Running\n"
      "OK\n"
      "(no rows)\n"
      "(no row)\n"
      "┌───┐\n"
      "│ 7 │\n"
      "└───┘\n",
      run.out);
  EXPECT_EQ("Error: no such column: nosuch\n", run.err);
}

TEST_F(CliTest, JsonIsEachReplyAsReceivedOneALine) {
  const std::vector<std::string> requests = {
      "init",
      "eQuery~SELECT 1, 2.5, 3.0, NULL, 'a\"b\\', char(27, 10, 133), x'00ff', 9e999, '中'~all~",
      "eQuery~SELECT 1 WHERE 0~1~",
      "eQuery~SELECT nosuch~all~",
      "eQuery~SELECT CAST(x'ff' AS TEXT)~1~",
  };
  std::string received;
  for (const std::string& request : requests) received += Request(request) + "\n";
  // Into a file, JSON is also what comes with neither option.
  for (const std::string_view option : {"--json", ""}) {
    std::vector<std::string> arguments = requests;
    if (!option.empty()) arguments.insert(arguments.begin(), std::string(option));
    const CliRun run = runCli(arguments);
    SCOPED_TRACE(describe(arguments));
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(received, run.out);
    EXPECT_EQ("", run.err);
  }
}

TEST_F(CliTest, PipedLinesAreRequestsWithoutCarriageReturnsOrEmptyLines) {
  const CliRun run = runCli({}, "init\r\n\neQuery~SELECT nosuch~all~\n\r\neQuery~SELECT 2~1~");
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("\"Velmora Running\"\n\"Error: no such column: nosuch\"\n[2]\n", run.out);
  EXPECT_EQ("", run.err);
}

// Each way of giving raw requests stops at the first reply that is not a protocol form: the peer
// would answer the next request with true.
TEST(CliProblemTest, AProblemStopsTheRequestsAfterIt) {
  ScratchDirectory directory;
  for (const bool piped : {false, true}) {
    FakePeer peer({"true", "{\"not\": \"a reply\"}"});
    const CliRun run = piped ? runCli({"--endpoint", peer.endpoint()}, "init\ninit\ninit\n")
                             : runCli({"--endpoint", peer.endpoint(), "init", "init", "init"});
    SCOPED_TRACE(piped ? "piped" : "arguments");
    EXPECT_EQ(2, run.status);
    EXPECT_EQ("true\n", run.out);
    EXPECT_EQ(
        "velmora-cli: the reply is not one of the protocol's forms: neither true, null, a text "
        "nor a list\n",
        run.err);
    EXPECT_EQ(2u, peer.stop().size());
  }
}

TEST(CliProblemTest, PingWantsTheStatusTextOfTheService) {
  ScratchDirectory directory;
  // U+009B, raw in the JSON text, is a terminal's control sequence introducer.
  FakePeer peer({"\"Other\u009b2J\""});
  const CliRun run = runCli({"--endpoint", peer.endpoint(), "ping"});
  EXPECT_EQ(2, run.status);
  EXPECT_EQ("", run.out);
  EXPECT_EQ("velmora-cli: " + peer.endpoint() +
                " answered \"Other\\x9b2J\", not the status text of the service\n",
            run.err);
}

TEST_F(CliTest, CommandsBuildTheirRequests) {
  writeFile("add.sql", "INSERT INTO t VALUES('s', 1);\nINSERT INTO t VALUES('s', 2);\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
      {{"exec", "INSERT INTO t VALUES(?, ?)", "-5", ""}, "true"},
      {{"exec", "INSERT INTO t VALUES(?, ?)", "7", "x y"}, "true"},
      {{"query", "SELECT a, b FROM t ORDER BY rowid"}, R"([["-5",""],["7","x y"]])"},
      {{"query", "SELECT a FROM t ORDER BY rowid", "--fetch", "1"}, R"(["-5"])"},
      {{"query", "SELECT a FROM t ORDER BY rowid", "--fetch", "all"}, R"([["-5"],["7"]])"},
      {{"query", "VALUES(1), (2), (3)", "--fetch", "2"}, "[[1],[2]]"},
      {{"query", "VALUES(1), (2), (3)", "--fetch", "0"}, "[]"},
      {{"query", "SELECT a FROM t WHERE b = ?", "nothing", "--fetch", "1"}, "null"},
      {{"query", "SELECT ? + 1, ?, ?", "--", "41", "-x", "--y"}, R"([[42,"-x","--y"]])"},
      {{"script", "add.sql"}, "true"},
      {{"query", "SELECT count(*) FROM t WHERE a = 's'"}, "[[2]]"},
      {{"ping"}, R"("Velmora Running")"},
      {{"connect", "other"}, "true"},
      {{"query", "SELECT count(*) FROM t"}, R"("Error: no such table: t")"},
  };
  for (const auto& [arguments, reply] : steps) {
    const CliRun run = runCli(arguments);
    SCOPED_TRACE(describe(arguments) + "\n" + run.err);
    EXPECT_EQ(reply.starts_with("\"Error: ") ? 1 : 0, run.status);
    EXPECT_EQ(reply + "\n", run.out);
  }
  EXPECT_TRUE(std::filesystem::exists("other.db"));
}

TEST_F(CliTest, BatchSendsOneRowForEachRecordOfTheFile) {
  // Quotes doubled and line breaks inside quoted values, CR LF, spaces kept, an empty value.
  writeFile("rows.csv",
            "a,b\r\n"
            "1,\"say \"\"hi\"\"\"\r\n"
            "2,\"two\nlines\"\r\n"
            "3,\r\n"
            " 4 ,a/b^c\r\n");
  const CliRun run = runCli({"batch", "INSERT INTO t VALUES(?, ?)", "rows.csv", "--header"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("true\n", run.out);
  EXPECT_EQ(R"([["1","say \"hi\""],["2","two\nlines"],["3",""],[" 4 ","a/b^c"]])",
            Request("eQuery~SELECT a, b FROM t ORDER BY rowid~all~"));
}

TEST_F(CliTest, BatchRefusesTheWholeFileAtTheLineOfAnyRecordItCannotSend) {
  struct Case {
    std::string csv;
    bool header;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The second record takes lines 2 and 3, the third, refused, 4 and 5.
      {"1,x\n2,\"a\nb\"\n\"3\n\",\"c,d\"\n", false,
       "rows.csv:4: value 2 holds \",\", which would split it into two values\n"},
      {"a,b\n1,a/^/b\n", true,
       "rows.csv:2: value 2 holds \"/^/\", which would split its row in two\n"},
      {"1,x~y\n", false, "rows.csv:1: value 2 holds \"~\", which the protocol cannot carry\n"},
      {"\n\n1,a/^\r\n2,b\r\n", false,
       "rows.csv:3: value 2 ends with \"/^\", which would run into the row separator\n"},
      {"1,x\n2,\"abc\n3,y\n", false,
       "rows.csv:2: not valid CSV: a quoted value in this record is never closed\n"},
      {"1,x\n2,a\"b\n", false,
       "rows.csv:2: not valid CSV: a '\"' may only open a value, end it (before a ',' or the end "
       "of the line), or stand doubled inside a quoted value\n"},
      {"1,\"a\"b\n", false,
       "rows.csv:1: not valid CSV: a '\"' may only open a value, end it (before a ',' or the end "
       "of the line), or stand doubled inside a quoted value\n"},
      {"", false, "rows.csv: no rows\n"},
      {"a,b\n", true, "rows.csv: no rows after the header\n"},
  };
  for (const Case& c : cases) {
    writeFile("rows.csv", c.csv);
    std::vector<std::string> arguments = {"batch", "INSERT INTO t VALUES(?, ?)", "rows.csv"};
    if (c.header) arguments.emplace_back("--header");
    const CliRun run = runCli(arguments);
    SCOPED_TRACE(c.csv);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ(c.error, run.err);
  }
  const CliRun missing = runCli({"batch", "INSERT INTO t VALUES(?, ?)", "missing.csv"});
  EXPECT_EQ(2, missing.status);
  EXPECT_EQ("missing.csv: No such file or directory\n", missing.err);
  EXPECT_EQ("[[0]]", Request("eQuery~SELECT count(*) FROM t~all~"));
}

// velmora-cli on a pseudo-terminal of the test's own, typed at as a person would.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {VELMORA_CLI};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = {"TERM=dumb"};
    for (char** variable = environ; *variable; ++variable) {
      if (!std::string_view(*variable).starts_with("TERM=")) environment.emplace_back(*variable);
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 100;
    pid_ = forkpty(&terminal_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) close(terminal_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads until `text` has been shown after what the calls before found.
  bool waitFor(std::string_view text) {
    for (;;) {
      const std::size_t found = output_.find(text, seen_);
      if (found != std::string::npos) {
        seen_ = found + text.size();
        return true;
      }
      if (!readMore()) return false;
    }
  }
  void type(std::string_view keys) {
    ASSERT_EQ(static_cast<ssize_t>(keys.size()), write(terminal_, keys.data(), keys.size()));
  }
  // Reads to the end and gives the exit status.
  int finish() {
    while (readMore()) {
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& output() const { return output_; }

 private:
  // False at the end of the output, or when nothing has come for a minute.
  bool readMore() {
    pollfd item{terminal_, POLLIN, 0};
    if (poll(&item, 1, 60'000) <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(terminal_, chunk, sizeof chunk);
    if (n <= 0) return false;
    output_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int terminal_ = -1;
  pid_t pid_ = -1;
  std::string output_;
  std::size_t seen_ = 0;
};

TEST_F(CliTest, PromptReadsEditedRequestsRecallsThemAndEndsAtCtrlD) {
  Terminal terminal({});
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.waitFor("velmora> ")) << terminal.output();
  terminal.type("init\r");
  ASSERT_TRUE(terminal.waitFor("Velmora Running")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("velmora> ")) << terminal.output();
  // Ctrl-P brings back the request before.
  terminal.type("\x10\r");
  ASSERT_TRUE(terminal.waitFor("Velmora Running")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("velmora> ")) << terminal.output();
  terminal.type("eQuery~SELECT nosuch~all~\r");
  ASSERT_TRUE(terminal.waitFor("Error: no such column: nosuch")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("velmora> ")) << terminal.output();
  // Ctrl-H takes back a typed character.
  terminal.type("eQuery~SELECT 78\x08~all~\r");
  // At a terminal, rows come as a table.
  ASSERT_TRUE(terminal.waitFor("│ 7 │")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("velmora> ")) << terminal.output();
  terminal.type("\x04");
  EXPECT_EQ(1, terminal.finish()) << terminal.output();
}

}  // namespace
}  // namespace velmora::test
