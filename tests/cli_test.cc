// velmora-cli as a person or a script runs it, against the real executable on port 3000.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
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

using CliRun = ProgramRun;

std::string describe(const std::vector<std::string>& arguments) {
  std::string text = "velmora-cli";
  for (const std::string& argument : arguments) text += " '" + argument + "'";
  return text;
}

// Runs velmora-cli in the current directory with `input` as its standard input, and waits for
// its end.
CliRun runCli(const std::vector<std::string>& arguments, std::string_view input = "") {
  std::vector<std::string> command = {VELMORA_CLI};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runProgram(command, input);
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
    std::string error;        // a part of standard error, which is empty on success
    std::string output = "";  // a part of standard output, when given
  };
  const std::vector<Case> cases = {
      {{"init"}, 0, ""},
      {{"--version"}, 0, "", "velmora-cli 0."},
      // A command's help lists the options every command takes.
      {{"query", "--help"}, 0, "", "(default: $VELMORA_ENDPOINT, or tcp://localhost:3000)"},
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
       "velmora-cli: the endpoint \"localhost:3000\" names no transport; did you mean "
       "tcp://localhost:3000?\n"},
      // A word that is neither a command nor a request is a mistake, and nothing is sent.
      {{"quer", "SELECT 1"}, 2, "velmora-cli: unknown command 'quer'; did you mean 'query'?\n"},
      {{"Init"}, 2, "velmora-cli: unknown command 'Init'; did you mean 'init'?\n"},
      {{"init", "SELECT 1"}, 2, "velmora-cli: unknown command 'SELECT 1': the commands are"},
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
      {{"query", "SELECT 1", "--fetch", "1.5"},
       2,
       "velmora-cli: --fetch: must be all, 1, none or a whole number"},
      {{"--csv", "--json", "init"}, 2, "velmora-cli: --json excludes --csv"},
      {{"backup"}, 2, "velmora-cli: DEST is required"},
      {{"backup", "a,b.db"}, 2, "velmora-cli: value 1 holds \",\""},
      {{"batch", "INSERT INTO t VALUES(?, ?)"}, 2, "velmora-cli: FILE is required"},
      {{"--nosuch", "init"}, 2, "--nosuch"},
      {{"init", "ping"}, 2, "velmora-cli: \"init\" is not part of ping"},
      {{"connect", "app", "now"}, 2, "velmora-cli: \"now\" is not part of connect"},
      // Keys: a pair made once, never over an existing one, and used only with a server's key.
      {{"keygen", "mine"}, 0, ""},
      {{"keygen", "mine"}, 2, "velmora-cli: mine: exists, and a key file is never overwritten\n"},
      {{"--key", "mine_secret", "ping"}, 2, "velmora-cli: --key needs --server-key too"},
      {{"--server-key", "mine", "ping"}, 2, "velmora-cli: --server-key needs --key too"},
      {{"--server-key", "mine", "--key", "mine", "ping"},
       2,
       "velmora-cli: mine: a public certificate, with no secret key\n"},
      {{"--server-key", "missing", "--key", "mine_secret", "ping"}, 2, "velmora-cli: missing: "},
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
    EXPECT_NE(std::string::npos, run.out.find(c.output));
  }
  EXPECT_EQ("[[0]]", Request("eQuery~SELECT count(*) FROM t~all~"));
  EXPECT_EQ(std::filesystem::perms(0644),
            std::filesystem::status("mine").permissions() & std::filesystem::perms::all);
  EXPECT_EQ(std::filesystem::perms(0600),
            std::filesystem::status("mine_secret").permissions() & std::filesystem::perms::all);
}

// Where nothing listens, the CLI says so at once rather than at the end of its time limit.
TEST(CliProblemTest, NothingListeningIsToldAtOnce) {
  ScratchDirectory directory;
  const std::string nobody = freeEndpoint();
  const auto start = std::chrono::steady_clock::now();
  const CliRun run = runCli({"--endpoint", nobody, "--timeout", "30", "query", "SELECT 1"});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(2, run.status);
  EXPECT_EQ("", run.out);
  EXPECT_EQ("velmora-cli: nothing answers at " + nobody + ": connection refused\n", run.err);
  EXPECT_LT(waited, std::chrono::seconds(5));
}

// A mistyped command reaches nothing: whatever listens gets no request.
TEST(CliProblemTest, ATypoSendsNothing) {
  ScratchDirectory directory;
  FakePeer peer({});
  for (const std::vector<std::string>& words : {std::vector<std::string>{"qeury", "SELECT 1"},
                                                {"init", "pign"},
                                                {"eQuery~x~~", "conect"}}) {
    std::vector<std::string> arguments = {"--endpoint", peer.endpoint()};
    arguments.insert(arguments.end(), words.begin(), words.end());
    const CliRun run = runCli(arguments);
    EXPECT_EQ(2, run.status) << describe(arguments);
    EXPECT_NE(std::string::npos, run.err.find("did you mean")) << run.err;
  }
  EXPECT_EQ(0u, peer.stop().size());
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
      // Every fetch form of the protocol; only the bare 1 is the single-row form.
      {{"query", "VALUES(1), (2), (3)", "--fetch", "+1"}, "[[1]]"},
      {{"query", "VALUES(1), (2), (3)", "--fetch", "01"}, "[[1]]"},
      {{"query", "VALUES(1), (2), (3)", "--fetch", " 2 "}, "[[1],[2]]"},
      {{"query", "VALUES(1), (2), (3)", "--fetch", "-1"}, "[]"},
      {{"query", "VALUES(1), (2), (3)", "--fetch", "99999999999999999999"}, "[[1],[2],[3]]"},
      {{"query", "VALUES(1), (2), (3)", "--fetch", "none"}, "true"},
      {{"query", "VALUES(1), (2), (3)", "--fetch", ""}, "true"},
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

  // "-" is standard input, whose lines are counted like a file's.
  const CliRun piped = runCli({"batch", "INSERT INTO t VALUES(?, ?)", "-"}, "5,x\r\n6,\"y\"\"\"\n");
  EXPECT_EQ(0, piped.status) << piped.err;
  EXPECT_EQ(R"([["5","x"],["6","y\""]])",
            Request("eQuery~SELECT a, b FROM t WHERE a > '4' ORDER BY rowid~all~"));
  const CliRun refused = runCli({"batch", "INSERT INTO t VALUES(?, ?)", "-"}, "7,x\n8,a~b\n");
  EXPECT_EQ(2, refused.status);
  EXPECT_EQ("<stdin>:2: value 2 holds \"~\", which the protocol cannot carry\n", refused.err);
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
      // Latin-1, as a spreadsheet may save it: told here, not by the service for the request.
      {"name,score\nAnn,9\nJos\xE9,7\n", true,
       "rows.csv:3: value 1 is not UTF-8: its byte 4 (0xE9) starts no well-formed sequence\n"},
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

// CSV for programs: RFC 4180 records ended by CR LF, quoted where needed, NULL an empty field
// and an empty text "".
TEST_F(CliTest, CsvIsByteExact) {
  const CliRun run = runCli({"--csv", "query",
                             "SELECT 1, 2.5, NULL, '', 'a,b', 'say \"hi\"', 'two' || char(10) || "
                             "'lines', ' sp ', '中' UNION ALL SELECT -7, 1e300, 'NULL', 'x', 'y', "
                             "'z', char(13), '', x'00ff'"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ(
      "1,2.5,,\"\",\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\", sp ,中\r\n"
      "-7,1e+300,NULL,x,y,z,\"\r\",\"\",AP8=\r\n",
      run.out);
  EXPECT_EQ("", run.err);
  // Replies without rows give no record, so that the file holds nothing but rows.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--csv", "query", "SELECT 1 WHERE 0"},
        {"--csv", "query", "SELECT 1 WHERE 0", "--fetch", "1"},
        {"--csv", "exec", "SELECT 1"}}) {
    const CliRun empty = runCli(arguments);
    EXPECT_EQ(0, empty.status) << describe(arguments);
    EXPECT_EQ("", empty.out) << describe(arguments);
  }
  const CliRun single = runCli({"--csv", "query", "SELECT 'a', 2", "--fetch", "1"});
  EXPECT_EQ("a,2\r\n", single.out);
}

// A pipe is read as the prompt reads what is typed: SQL over lines, dot-commands, requests.
TEST_F(CliTest, PipedInputIsSqlDotCommandsAndRequests) {
  writeFile("add.sql", "INSERT INTO u VALUES(3, 'three');\n");
  writeFile("more.csv", "x,y\n4,four\n5,five\n");
  const std::string input =
      ".connect app\n"
      "CREATE TABLE u(x, y);\n"
      "INSERT INTO u VALUES(1, 'one'),\n"
      "  (2, NULL);\n"
      "SELECT * FROM u ORDER BY x; SELECT count(*) FROM u;\n"
      "init\n"
      ".tables\n"
      ".tables 'u%'\n"
      ".schema U\n"
      ".mode csv\n"
      "SELECT x, y FROM u ORDER BY x;\n"
      ".nullvalue '(null)'\n"
      "SELECT y FROM u ORDER BY x;\n"
      ".mode table\n"
      "SELECT y FROM u ORDER BY x;\n"
      ".tables\n"
      ".schema\n"
      ".mode json\n"
      ".timeout 30\n"
      ".script add.sql\n"
      ".batch \"INSERT INTO u VALUES(?, ?)\" more.csv --header\n"
      "SELECT group_concat(x) FROM u;\n"
      ".close\n"
      "SELECT 1;\n"
      ".connect app\n"
      "help\n"
      ".quit\n"
      "SELECT 'never';\n";
  const CliRun run = runCli({}, input);
  EXPECT_EQ(1, run.status) << run.err;
  const std::string help = run.out.substr(run.out.find("SQL ends with"));
  EXPECT_EQ(
      "true\n"
      "[]\n"
      "[]\n"
      "[[1,\"one\"],[2,null]]\n"
      "[[2]]\n"
      "\"Velmora Running\"\n"
      "[[\"t\"],[\"u\"]]\n"
      "[[\"u\"]]\n"
      "[[\"CREATE TABLE u(x, y);\"]]\n"
      "1,one\r\n2,\r\n"
      "one\r\n(null)\r\n"
      "┌────────┐\n"
      "│ one    │\n"
      "│ (null) │\n"
      "└────────┘\n"
      "t\n"
      "u\n"
      "CREATE TABLE t(a, b);\n"
      "CREATE TABLE u(x, y);\n"
      "true\n"
      "true\n"
      "[[\"1,2,3,4,5\"]]\n"
      "true\n"
      "\"Error: the database is closed; send Connect~name to open one\"\n"
      "true\n" +
          help,
      run.out);
  // The help lists every dot-command.
  for (const std::string_view command :
       {".help", ".connect NAME", ".close", ".tables [PATTERN]", ".schema [TABLE]", ".script PATH",
        ".batch SQL FILE", ".backup DEST", ".mode table|json|csv", ".nullvalue TEXT",
        ".timeout SECONDS", ".quit", ".exit"}) {
    std::string line(1, '\n');
    line.append(command).append(" ");
    EXPECT_NE(std::string::npos, help.find(line)) << command;
  }
  EXPECT_EQ("", run.err);
  EXPECT_EQ("[[0]]", Request("eQuery~SELECT count(*) FROM u WHERE y = 'never'~all~"));
}

// In a pipe, a problem stops what follows it; so does a statement left open at the end, which
// is run as it is.
TEST_F(CliTest, PipedInputStopsAtAProblem) {
  struct Case {
    std::string input;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"SELECT 1;\n.mode wide\nSELECT 2;\n", 2, "[[1]]\n",
       "velmora-cli: .mode: \"wide\" is none of table, json, csv\n"},
      {".tabels\nSELECT 2;\n", 2, "",
       "velmora-cli: unknown command '.tabels'; did you mean '.tables'?\n"},
      {".frobnicate\n", 2, "",
       "velmora-cli: unknown command '.frobnicate'; .help lists the commands\n"},
      {".connect\n", 2, "", "velmora-cli: usage: .connect NAME\n"},
      {".timeout 0\n", 2, "", "velmora-cli: .timeout: \"0\" is not a positive number of seconds\n"},
      {".batch 'INSERT INTO t VALUES(?)\n", 2, "", "velmora-cli: .batch: a ' is never closed\n"},
      {".batch \"INSERT INTO t VALUES(?)\" -\n1\n", 2, "",
       "velmora-cli: .batch reads a file, not standard input\n"},
      // On a later line, "~" is part of the SQL, which the library will not send.
      {"SELECT\n'~';\nSELECT 2;\n", 2, "", "velmora-cli: the SQL holds \"~\""},
      {"SELECT 1;\nSELECT 2", 0, "[[1]]\n[[2]]\n", ""},
      {"SELECT 1;\n/* the end", 0, "[[1]]\n", ""},
  };
  for (const Case& c : cases) {
    const CliRun run = runCli({}, c.input);
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ(0u, run.err.find(c.err)) << run.err;
  }
}

// The error text does not say what the rows or statements before the failing one left behind.
TEST_F(CliTest, AFailedBatchOrScriptTellsWhatItLeftPending) {
  ASSERT_EQ("true", Request("eQuery~CREATE TABLE u(x UNIQUE)~~"));
  writeFile("rows.csv", "1\n2\n2\n3\n");
  writeFile("bad.sql", "BEGIN;\nINSERT INTO u VALUES(7);\nINSERT INTO nosuch VALUES(1);\n");
  const std::string batch_note =
      "velmora-cli: the rows of the batch before the failing one, if any, stay pending: the next "
      "successful request of any client commits them, and Close or Connect discards them\n";
  const std::string script_note =
      "velmora-cli: the statements of the script before the failing one, if any, keep their "
      "effects, and "
      "a transaction it opened stays pending: the next successful request of any client commits "
      "it, and Close or Connect discards it\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--table", "batch", "INSERT INTO u VALUES(?)", "rows.csv"},
       "",
       "Error: UNIQUE constraint failed: u.x\n" + batch_note},
      {{"batch", "INSERT INTO u VALUES(?)", "rows.csv"}, "", batch_note},
      {{"mQuery~INSERT INTO u VALUES(?)~1/^/1"}, "", batch_note},
      {{}, ".batch 'INSERT INTO u VALUES(?)' rows.csv\n", batch_note},
      {{"--table", "script", "bad.sql"}, "", "Error: no such table: nosuch\n" + script_note},
      {{}, ".script bad.sql\n", script_note},
  };
  for (const Case& c : cases) {
    const CliRun run = runCli(c.arguments, c.input);
    SCOPED_TRACE(describe(c.arguments) + " " + c.input);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(c.err, run.err);
    // What the note says: rows 1 and 2 are pending, and Close discards them.
    EXPECT_EQ("", runWithSqlite(directory_.path() / "app.db", "SELECT x FROM u"));
    EXPECT_EQ("true", Request("Close"));
    EXPECT_EQ("true", Request("Connect~app"));
  }
  EXPECT_EQ("[]", Request("eQuery~SELECT x FROM u~all~"));
  // And the next successful request commits them.
  EXPECT_EQ(1, runCli({"batch", "INSERT INTO u VALUES(?)", "rows.csv"}).status);
  EXPECT_EQ(0, runCli({"query", "SELECT 1"}).status);
  EXPECT_EQ("1;2", runWithSqlite(directory_.path() / "app.db", "SELECT x FROM u ORDER BY x"));
}

TEST_F(CliTest, ConnectWarnsThatTheServiceAppendsDbToANameThatHasIt) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"connect", "data.db"}, {"--table", "connect", "data.db"}}) {
    const CliRun run = runCli(arguments);
    EXPECT_EQ(0, run.status) << describe(arguments);
    EXPECT_EQ(
        "velmora-cli: the service appends .db to every name: this opens data.db.db (connect data "
        "opens data.db)\n",
        run.err);
  }
  EXPECT_TRUE(std::filesystem::exists("data.db.db"));
  EXPECT_FALSE(std::filesystem::exists("data.db"));
  const CliRun plain = runCli({"connect", "data"});
  EXPECT_EQ(0, plain.status);
  EXPECT_EQ("", plain.err);
}

TEST_F(CliTest, BackupCopiesTheDatabaseAndChecksTheCopy) {
  ASSERT_EQ("true", Request("mQuery~INSERT INTO t VALUES(?, ?)~1,one/^/2,two/^/3,"));
  const CliRun run = runCli({"backup", "copy.db"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("true\ntrue\n[[\"ok\"]]\ntrue\n", run.out);
  EXPECT_EQ("", run.err);
  // Another program finds the rows in the copy, which is a database of its own.
  EXPECT_EQ("1|one;2|two;3|",
            runWithSqlite(directory_.path() / "copy.db", "SELECT a, b FROM t ORDER BY rowid"));
  EXPECT_EQ("ok", runWithSqlite(directory_.path() / "copy.db", "PRAGMA integrity_check"));

  const CliRun table = runCli({"--table", "backup", "copy2.db"});
  EXPECT_EQ(0, table.status) << table.err;
  EXPECT_EQ("copied to copy2.db on the service's host; its integrity check: ok\n", table.out);

  // As SQLite does, an existing file is never overwritten.
  const std::string before = readFile(directory_.path() / "copy.db");
  const CliRun again = runCli({"--table", "backup", "copy.db"});
  EXPECT_EQ(1, again.status);
  EXPECT_EQ("", again.out);
  EXPECT_EQ("Error: output file already exists\n", again.err);
  EXPECT_EQ(before, readFile(directory_.path() / "copy.db"));

  // A schema of the backup's name attached already stops the check; the backup still detaches
  // it, so that the next one can attach its copy.
  ASSERT_EQ("true", Request("eQuery~ATTACH 'stale.db' AS velmora_backup~~"));
  const CliRun stale = runCli({"--table", "backup", "copy3.db"});
  EXPECT_EQ(1, stale.status);
  EXPECT_EQ(
      "Error: database velmora_backup is already in use\n"
      "velmora-cli: the copy at copy3.db was made but not checked\n",
      stale.err);
  EXPECT_EQ("[[\"main\"]]", Request("eQuery~SELECT name FROM pragma_database_list~all~"));
  EXPECT_EQ(0, runCli({"backup", "copy4.db"}).status);
  EXPECT_EQ("[[\"main\"]]", Request("eQuery~SELECT name FROM pragma_database_list~all~"));
}

// velmora-cli on a pseudo-terminal of the test's own, typed at as a person would.
// Its home directory is the test's own, for the history file.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {VELMORA_CLI};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = {"TERM=dumb",
                                            "HOME=" + std::filesystem::current_path().string()};
    for (char** variable = environ; *variable; ++variable) {
      const std::string_view name(*variable);
      if (!name.starts_with("TERM=") && !name.starts_with("HOME=") &&
          !name.starts_with("COLUMNS=")) {
        environment.emplace_back(*variable);
      }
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
    if (pid_ < 0) start_error_ = errno;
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

  // 0, or why no pseudo-terminal could be had (a container without /dev/pts, say).
  int startError() const { return start_error_; }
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
  // Reads to the end and gives the exit status, or -1 when the program has not ended a minute
  // after its output did.
  int finish() {
    while (readMore()) {
    }
    int status = 0;
    for (int tries = 0; tries < 600; ++tries) {
      const pid_t ended = waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (ended < 0 && errno != EINTR) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
  // Waits for the prompt, then types `keys`: keys typed while no line is being read would meet
  // the terminal's own line editing, where Ctrl-D is no key but the end of a line.
  bool typeAtPrompt(std::string_view keys, std::string_view prompt = "velmora> ") {
    if (!waitFor(prompt)) return false;
    type(keys);
    return true;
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
  int start_error_ = 0;
  std::string output_;
  std::size_t seen_ = 0;
};

// Where no pseudo-terminal can be opened, there is no prompt to test.
#define SKIP_WITHOUT(terminal)                               \
  if (const int error = (terminal).startError(); error != 0) \
  GTEST_SKIP() << "no pseudo-terminal can be opened here: " << std::strerror(error)

TEST_F(CliTest, PromptReadsEditedRequestsRecallsThemAndEndsAtCtrlD) {
  Terminal terminal({});
  SKIP_WITHOUT(terminal);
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

TEST_F(CliTest, PromptGathersSqlOverLinesAndTakesDotCommands) {
  Terminal terminal({});
  SKIP_WITHOUT(terminal);
  const auto at = [&](std::string_view keys, std::string_view prompt = "velmora> ") {
    return terminal.typeAtPrompt(keys, prompt);
  };
  ASSERT_TRUE(at("INSERT INTO t\r")) << terminal.output();
  ASSERT_TRUE(at("  VALUES('a;b', NULL),\r", "    ...> ")) << terminal.output();
  ASSERT_TRUE(at("  ('NULL', 2);\r", "    ...> ")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("(no rows)")) << terminal.output();
  // Two statements on a line; a NULL and the text 'NULL' look different.
  ASSERT_TRUE(at("SELECT count(*) FROM t; SELECT a, b FROM t ORDER BY rowid;\r"));
  ASSERT_TRUE(terminal.waitFor("│ 2 │")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("│ a;b    │ NULL │\r\n│ 'NULL' │    2 │")) << terminal.output();
  ASSERT_TRUE(at(".nullvalue -\r"));
  ASSERT_TRUE(at("SELECT b FROM t ORDER BY rowid;\r"));
  ASSERT_TRUE(terminal.waitFor("│ - │\r\n│ 2 │")) << terminal.output();
  ASSERT_TRUE(at(".mode csv\r"));
  ASSERT_TRUE(at("SELECT a, b FROM t ORDER BY rowid;\r"));
  ASSERT_TRUE(terminal.waitFor("a;b,-\r\r\nNULL,2\r\r\n")) << terminal.output();
  ASSERT_TRUE(at(".tables\r"));
  ASSERT_TRUE(terminal.waitFor("\r\nt\r\r\n")) << terminal.output();
  ASSERT_TRUE(at(".mode table\r"));
  ASSERT_TRUE(at(".schema t\r"));
  ASSERT_TRUE(terminal.waitFor("CREATE TABLE t(a, b);\r\n")) << terminal.output();
  ASSERT_TRUE(at(".tabels\r"));
  ASSERT_TRUE(terminal.waitFor("unknown command '.tabels'; did you mean '.tables'?"))
      << terminal.output();
  ASSERT_TRUE(at("help\r"));
  ASSERT_TRUE(terminal.waitFor(".nullvalue TEXT")) << terminal.output();
  ASSERT_TRUE(at("eQuery~SELECT 5~1~\r"));
  ASSERT_TRUE(terminal.waitFor("│ 5 │")) << terminal.output();
  ASSERT_TRUE(at("exit\r"));
  // A mistyped dot-command is told, and does not end the prompt, but shows in the status.
  EXPECT_EQ(2, terminal.finish()) << terminal.output();
}

// Ctrl-C never ends the prompt: it clears what is being typed, or stops the wait for a reply,
// which is then told to be still running perhaps; and so is a time-out.
TEST_F(CliTest, CtrlCAndTimeOutsLeaveThePromptRunning) {
  const std::string slow_insert =
      "INSERT INTO t SELECT x, x FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
      "FROM c WHERE x < 2000000) SELECT x FROM c);\r";
  Terminal terminal({"--timeout", "120"});
  SKIP_WITHOUT(terminal);
  const auto at = [&](std::string_view keys, std::string_view prompt = "velmora> ") {
    return terminal.typeAtPrompt(keys, prompt);
  };
  ASSERT_TRUE(at("SELECT 'half\r")) << terminal.output();
  ASSERT_TRUE(at("typed\x03", "    ...> ")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("^C\r\n")) << terminal.output();
  // Nothing of the statement cleared is left to run into this one.
  ASSERT_TRUE(at("SELECT 'after';\r")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("│ after │")) << terminal.output();

  ASSERT_TRUE(at(slow_insert)) << terminal.output();
  ASSERT_TRUE(waitForWriteLock(directory_.path() / "app.db")) << terminal.output();
  terminal.type("\x03");
  ASSERT_TRUE(
      terminal.waitFor("velmora-cli: interrupted: stopped waiting for the reply from "
                       "tcp://localhost:3000; the request may still run on the service"))
      << terminal.output();
  // It did run on: its rows are all there once the service answers the next request.
  ASSERT_TRUE(at("SELECT count(*) FROM t;\r")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("│ 2000000 │")) << terminal.output();

  ASSERT_TRUE(at(".timeout 0.2\r")) << terminal.output();
  ASSERT_TRUE(at(slow_insert)) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("within 0.2 s")) << terminal.output();
  ASSERT_TRUE(at(".timeout 120\r")) << terminal.output();
  ASSERT_TRUE(at("SELECT count(*) FROM t;\r")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("│ 4000000 │")) << terminal.output();
  ASSERT_TRUE(at("\x04")) << terminal.output();
  EXPECT_EQ(2, terminal.finish()) << terminal.output();
}

// Lines of the history file, without the line that names its format.
std::vector<std::string> historyLines() {
  std::vector<std::string> lines;
  std::ifstream file(".velmora_history");
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

TEST_F(CliTest, HistoryOutlivesThePromptInAPrivateBoundedFile) {
  {
    Terminal terminal({});
    SKIP_WITHOUT(terminal);
    ASSERT_TRUE(terminal.typeAtPrompt("SELECT\r")) << terminal.output();
    ASSERT_TRUE(terminal.typeAtPrompt("  40 + 2;\r", "    ...> ")) << terminal.output();
    ASSERT_TRUE(terminal.waitFor("│ 42 │")) << terminal.output();
    ASSERT_TRUE(terminal.typeAtPrompt("init\r")) << terminal.output();
    ASSERT_TRUE(terminal.waitFor("Velmora Running")) << terminal.output();
    ASSERT_TRUE(terminal.typeAtPrompt("\x04")) << terminal.output();
    EXPECT_EQ(0, terminal.finish()) << terminal.output();
  }
  struct stat status {};
  ASSERT_EQ(0, stat(".velmora_history", &status));
  EXPECT_EQ(0600u, status.st_mode & 0777);
  // A statement of several lines is one entry.
  const std::vector<std::string> first = historyLines();
  ASSERT_EQ(2u, first.size());
  EXPECT_EQ("init", first[1]);

  // Grown past its bound by some other session, the file is cut back to it at the next save.
  std::string grown = "_HiStOrY_V2_\n";
  for (int i = 0; i < 1500; ++i) grown += "old" + std::to_string(i) + "\n";
  grown += first[0] + "\n" + first[1] + "\n";
  writeFile(".velmora_history", grown);
  Terminal terminal({});
  // Two entries back is the statement, of two lines, from the session before.
  ASSERT_TRUE(terminal.typeAtPrompt("\x10\x10\r")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("│ 42 │")) << terminal.output();
  ASSERT_TRUE(terminal.typeAtPrompt("\x04")) << terminal.output();
  EXPECT_EQ(0, terminal.finish()) << terminal.output();
  const std::vector<std::string> kept = historyLines();
  ASSERT_EQ(1000u, kept.size());
  EXPECT_EQ("old503", kept[0]);
  EXPECT_EQ(first[0], kept[997]);
  EXPECT_EQ("init", kept[998]);
  EXPECT_EQ(first[0], kept[999]);
}

// The number of columns `line` takes, each character one column (as the tables here hold only
// ASCII, box-drawing characters and the ellipsis).
std::size_t columns(std::string_view line) {
  std::size_t n = 0;
  for (const char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

TEST_F(CliTest, CellsTooWideForTheTerminalAreCutUnlessWide) {
  const std::string sql =
      "SELECT 1, replace(hex(zeroblob(75)), '0', 'x'), 'short' UNION ALL SELECT 2, 'y', "
      "replace(hex(zeroblob(40)), '0', 'z')";
  const std::string xs(150, 'x');
  {
    Terminal terminal({"query", sql});
    SKIP_WITHOUT(terminal);
    EXPECT_EQ(0, terminal.finish()) << terminal.output();
    const std::string& out = terminal.output();
    EXPECT_NE(std::string::npos, out.find("x…")) << out;
    EXPECT_EQ(std::string::npos, out.find(xs)) << out;
    std::size_t lines = 0;
    for (std::size_t start = 0; start < out.size(); ++lines) {
      const std::size_t end = out.find("\r\n", start);
      const std::string_view line = std::string_view(out).substr(start, end - start);
      EXPECT_EQ(100u, columns(line)) << line;
      start = end == std::string::npos ? out.size() : end + 2;
    }
    EXPECT_EQ(4u, lines) << out;
  }
  {
    Terminal terminal({"--wide", "query", sql});
    EXPECT_EQ(0, terminal.finish()) << terminal.output();
    EXPECT_NE(std::string::npos, terminal.output().find("│ " + xs + " │")) << terminal.output();
  }
  // A pipe or a file gets whole values, in a table too.
  const CliRun piped = runCli({"--table", "query", sql});
  EXPECT_EQ(0, piped.status);
  EXPECT_NE(std::string::npos, piped.out.find("│ " + xs + " │")) << piped.out;
}

}  // namespace
}  // namespace velmora::test
