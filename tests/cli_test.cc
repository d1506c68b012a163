// velmora-cli as a person or a script runs it, against the real executable on port 3000.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "tests/fake_peer.h"
#include "tests/harness.h"
#include "tests/service_process.h"
#include "velmora/protocol.h"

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
// its end. Its home directory is the current one, so that no ~/.velmorarc of the user's is read.
CliRun runCli(const std::vector<std::string>& arguments, std::string_view input = "") {
  std::vector<std::string> command = {VELMORA_CLI};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runProgram(command, input, {"HOME=" + std::filesystem::current_path().string()});
}

// The sqlite3 shell, run the same way on the database file at `path`, with `options` before it
// and `arguments` after it.
CliRun runSqliteShell(const std::filesystem::path& path, std::string_view input,
                      const std::vector<std::string>& options = {},
                      const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> command = {VELMORA_SQLITE3_SHELL};
  command.insert(command.end(), options.begin(), options.end());
  command.push_back(path.string());
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runProgram(command, input, {"HOME=" + std::filesystem::current_path().string()});
}

// A free TCP port of the loopback interface, found by binding to it and letting it go.
std::string freeEndpoint() {
  zmq::context_t context;
  zmq::socket_t probe(context, zmq::socket_type::rep);
  probe.bind("tcp://127.0.0.1:*");
  return probe.get(zmq::sockopt::last_endpoint);
}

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
      {{"-V"}, 0, "", "velmora-cli 0."},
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
      {{"quer", "SELECT 1"},
       2,
       "velmora-cli: unknown command 'quer'; did you mean 'query'? (a database of that name: "
       "velmora-cli connect quer)\n"},
      {{"Init"}, 2, "velmora-cli: unknown command 'Init'; did you mean 'init'?"},
      {{"init", "SELECT 1"}, 2, "velmora-cli: unknown command 'SELECT 1': the commands are"},
      // SQL that holds a "~" is no request, as the service would find no command in it, but SQL
      // that the protocol cannot carry.
      {{"SELECT 'a~b'"}, 2, "velmora-cli: the SQL holds \"~\", which the protocol cannot carry"},
      {{"query", "SELECT ?", "-x"},
       2,
       "velmora-cli: The following argument was not expected: -x\nA VALUE that begins with - "
       "goes after --: velmora-cli query \"SELECT ?\" -- -x\n"},
      {{"--comma-as", "a,b", "init"}, 2, "velmora-cli: --comma-as: must be a text without"},
      {{"--comma-as", "char(0)", "init"}, 2, "velmora-cli: --comma-as: must be a text without"},
      // Sent, this would store "Smith" and " John" without any error.
      {{"exec", "INSERT INTO t VALUES(?, ?)", "Smith, John"},
       2,
       "velmora-cli: value 1 holds \",\", which would split it into two values; to send it, give "
       "--comma-as 'char(31)' and write replace(?, char(31), ',') in the SQL for this value\n"},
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

// The nodes of a cluster are a list of endpoints, from the command line or the environment,
// each checked as one endpoint is; a request goes on past a node where it cannot have run.
TEST_F(CliTest, AClusterIsAListOfEndpointsTriedInTurn) {
  const std::string nobody = freeEndpoint();
  const std::string nobody_else = freeEndpoint();
  struct Case {
    std::vector<std::string> arguments;
    std::string environment;  // VELMORA_ENDPOINT's value, when not empty
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--endpoint", nobody + ",tcp://localhost:3000", "ping"},
       "",
       0,
       "\"Velmora Running\"\n",
       ""},
      {{"ping"}, nobody + ",tcp://localhost:3000", 0, "\"Velmora Running\"\n", ""},
      {{"--endpoint", "tcp://localhost:3000,localhost:3000", "ping"},
       "",
       2,
       "",
       "velmora-cli: the endpoint \"localhost:3000\" names no transport; did you mean "
       "tcp://localhost:3000?\n"},
      {{"ping"},
       "tcp://localhost:3000,",
       2,
       "",
       "velmora-cli: the endpoints \"tcp://localhost:3000,\" hold an empty one\n"},
      {{"--endpoint", nobody + "," + nobody_else, "ping"},
       "",
       2,
       "",
       "velmora-cli: nothing answers at " + nobody + ": connection refused; nothing answers at " +
           nobody_else + ": connection refused\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command = {VELMORA_CLI};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    std::vector<std::string> environment;
    if (!c.environment.empty()) environment.push_back("VELMORA_ENDPOINT=" + c.environment);
    const CliRun run = runProgram(command, "", environment);
    EXPECT_EQ(c.status, run.status) << describe(c.arguments) << " " << c.environment;
    EXPECT_EQ(c.out, run.out) << describe(c.arguments) << " " << c.environment;
    EXPECT_EQ(c.err, run.err) << describe(c.arguments) << " " << c.environment;
  }

  // A node that has no leader passes the request on; into a pipe, without a word.
  FakePeer electing({}, noLeaderReply());
  const CliRun piped =
      runCli({"--endpoint", electing.endpoint() + ",tcp://localhost:3000"}, "SELECT 41 + 1;\n");
  EXPECT_EQ(0, piped.status);
  EXPECT_EQ("[[42]]\n", piped.out);
  EXPECT_EQ("", piped.err);
  EXPECT_EQ(1u, electing.stop().size());
}

// help is --help, and help COMMAND is COMMAND --help. Every line fits 80 columns: a description
// wraps in its own column rather than at the edge of the terminal, and says its default.
TEST(CliProblemTest, HelpIsAWordAwayAndFitsItsColumns) {
  ScratchDirectory directory;
  // The text with each run of white space made one space.
  const auto squeezed = [](std::string_view text) {
    std::string out;
    for (const char c : text) {
      const bool space = c == ' ' || c == '\n';
      if (!space) {
        out += c;
      } else if (!out.empty() && out.back() != ' ') {
        out += ' ';
      }
    }
    return out;
  };
  const CliRun help = runCli({"help"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ(runCli({"--help"}).out, help.out);
  const CliRun query = runCli({"help", "query"});
  EXPECT_EQ(0, query.status);
  EXPECT_EQ(runCli({"query", "--help"}).out, query.out);
  for (const std::string& text : {help.out, query.out}) {
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      std::size_t width = 0;
      for (std::size_t i = start; i < end; ++i) {
        width += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 ? 1 : 0;
      }
      EXPECT_LE(width, 80u) << text.substr(start, end - start);
      start = end + 1;
    }
    EXPECT_NE(std::string::npos,
              squeezed(text).find("--timeout SECONDS seconds to wait for each reply; fractions "
                                  "allowed (default: 10)"))
        << text;
  }
  EXPECT_NE(std::string::npos,
            squeezed(query.out).find("--fetch all|1|none|N all; 1, the first row alone; none, no "
                                     "row; or N, at most N rows (+1 is a list of one) (default: "
                                     "all)"))
      << query.out;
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
       "rows.csv:4: value 2 holds \",\", which would split it into two values; to send it, give "
       "--comma-as 'char(31)' and write replace(?, char(31), ',') in the SQL for this value\n"},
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

// CSV for programs: RFC 4180 records, quoted and ended as the sqlite3 shell's -csv writes them,
// NULL an empty field and an empty text "".
TEST_F(CliTest, CsvIsByteExact) {
  const CliRun run = runCli({"--csv", "query",
                             "SELECT 1, 2.5, NULL, '', 'a,b', 'say \"hi\"', 'two' || char(10) || "
                             "'lines', ' sp ', '中' UNION ALL SELECT -7, 1e300, 'NULL', 'x', 'y', "
                             "'z', char(13), '', x'00ff'"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ(
      "1,2.5,,\"\",\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\" sp \",\"中\"\n"
      "-7,1e+300,NULL,x,y,z,\"\r\",\"\",AP8=\n",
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
  EXPECT_EQ("a,2\n", single.out);
}

// A reply carries rows only: the names of its columns come from the open database's schema, and
// each form shows them where the sqlite3 shell does. A statement that the copy of the schema
// cannot prepare, on a table of an attached database, is shown as before, without an error.
TEST_F(CliTest, ColumnNamesComeFromTheOpenDatabasesSchema) {
  ASSERT_EQ("true", Request("mQuery~INSERT INTO t VALUES(?, ?)~1,x/^/2,"));
  ASSERT_EQ("true", Request("eQuery~ATTACH 'side.db' AS side~~"));
  ASSERT_EQ("true", Request("eQuery~CREATE TABLE side.s(v)~~"));
  ASSERT_EQ("true", Request("eQuery~INSERT INTO side.s VALUES(7)~~"));
  const CliRun run = runCli({"--table"},
                            ".headers on\n"
                            "SELECT a, b AS bee FROM t ORDER BY a;\n"
                            "CREATE TEMP TABLE tmp(x);\n"
                            "INSERT INTO tmp VALUES(3);\n"
                            "SELECT * FROM tmp;\n"
                            "SELECT * FROM side.s;\n"
                            ".mode json\n"
                            "SELECT * FROM t ORDER BY a;\n"
                            "SELECT * FROM t WHERE 0;\n"
                            "SELECT * FROM side.s;\n"
                            ".mode line\n"
                            "SELECT a, b FROM t ORDER BY a;\n"
                            ".headers off\n"
                            ".mode box\n"
                            "SELECT count(*) AS n FROM t;\n"
                            ".mode csv\n"
                            "SELECT a FROM t ORDER BY a;\n"
                            ".headers on\n"
                            "SELECT a FROM t ORDER BY a;\n");
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.err);
  EXPECT_EQ(
      "┌───┬─────┐\n"
      "│ a │ bee │\n"
      "├───┼─────┤\n"
      "│ 1 │ x   │\n"
      "│ 2 │     │\n"
      "└───┴─────┘\n"
      "┌───┐\n"
      "│ x │\n"
      "├───┤\n"
      "│ 3 │\n"
      "└───┘\n"
      "┌───┐\n"
      "│ 7 │\n"
      "└───┘\n"
      "[{\"a\":\"1\",\"b\":\"x\"},\n"
      "{\"a\":\"2\",\"b\":\"\"}]\n"
      "[]\n"
      "[[7]]\n"
      "    a = 1\n"
      "    b = x\n"
      "\n"
      "    a = 2\n"
      "    b = \n"
      "┌───┐\n"
      "│ n │\n"
      "├───┤\n"
      "│ 2 │\n"
      "└───┘\n"
      "1\r\n2\r\n"
      "a\r\n1\r\n2\r\n",
      run.out);

  // On the command line, for an export.
  const CliRun csv = runCli({"--csv", "--header", "query", "SELECT a, b AS bee FROM t ORDER BY a"});
  EXPECT_EQ(0, csv.status) << csv.err;
  EXPECT_EQ("a,bee\n1,x\n2,\"\"\n", csv.out);
  const CliRun table = runCli({"--table", "query", "SELECT count(*) AS n FROM t", "--header"});
  EXPECT_EQ("┌───┐\n│ n │\n├───┤\n│ 2 │\n└───┘\n", table.out);
}

// No transaction outlives its request. A statement of transaction control is still sent as it
// was typed, after a line that says what it does here and what works instead.
TEST_F(CliTest, TransactionStatementsAreSentAfterAWarning) {
  const std::string instead =
      "; to make changes together, write them as one statement (UPDATE ... FROM, a CTE, an "
      "UPSERT, a trigger) or as a script on the service's host, run with script PATH\n";
  const std::string begin =
      "velmora-cli: BEGIN lasts only until the end of this request: the service commits each "
      "request that succeeds, so every statement after it is committed on its own" +
      instead;
  const std::string rollback =
      "velmora-cli: ROLLBACK undoes only what a failed request left pending: the service "
      "commits each request that succeeds at its end" +
      instead;
  struct Case {
    std::string sql;
    std::string warning;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"BEGIN", begin, "true"},
      {"begin immediate transaction", begin, "true"},
      {"END",
       "velmora-cli: COMMIT commits only what a failed request left pending: the service "
       "commits each request that succeeds at its end" +
           instead,
       "\"Error: cannot commit - no transaction is active\""},
      {"ROLLBACK", rollback, "\"Error: cannot rollback - no transaction is active\""},
      {"SAVEPOINT s",
       "velmora-cli: a SAVEPOINT lasts only until the end of this request: the service commits "
       "each request that succeeds at its end" +
           instead,
       "true"},
      {"RELEASE s",
       "velmora-cli: RELEASE finds no savepoint: none outlives the request that made it" + instead,
       "\"Error: no such savepoint: s\""},
      {"ROLLBACK TO s", rollback, "\"Error: no such savepoint: s\""},
      {"SELECT 'BEGIN' AS \"COMMIT\"", "", "true"},
  };
  for (const Case& c : cases) {
    const CliRun run = runCli({"exec", c.sql});
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(c.warning, run.err);
    EXPECT_EQ(c.reply + "\n", run.out);
  }
  // Read from a pipe, a BEGIN is not sent, and says so: the INSERT is committed at once, and
  // ROLLBACK, still sent, undoes nothing.
  const CliRun session = runCli({}, "BEGIN;\nINSERT INTO t VALUES(1, 2);\nROLLBACK;\n");
  EXPECT_EQ(1, session.status);
  EXPECT_EQ(
      "velmora-cli: BEGIN ... COMMIT is not sent: the service commits each request that "
      "succeeds, so the statements up to COMMIT are committed as they go, INSERTs into one table "
      "500 rows a request, and one that fails leaves those before it in place\n" +
          rollback,
      session.err);
  EXPECT_EQ("1|2", runWithSqlite(directory_.path() / "app.db", "SELECT a, b FROM t"));
}

// What SQLite can tell of a batch's statement is told before a row is sent, at the line of the
// file, so that no batch stops half-way for it with its first rows pending. Where the copy of
// the schema cannot tell, the row that the service names is pointed at in the file.
TEST_F(CliTest, ABatchIsCheckedAgainstItsStatementBeforeARowIsSent) {
  ASSERT_EQ("true", Request("eQuery~ATTACH 'side.db' AS side~~"));
  ASSERT_EQ("true", Request("eQuery~CREATE TABLE side.s(a, b)~~"));
  // The fourth record, "3", starts on line 5.
  writeFile("rows.csv", "a,b\n1,x\n2,\"two\nlines\"\n3\n4,y\n");
  const std::string pending =
      "velmora-cli: the rows of the batch before the failing one, if any, stay pending: the next "
      "successful request of any client commits them, and Close or Connect discards them\n";
  struct Case {
    std::string sql;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES(?, ?)", 2,
       "rows.csv:5: 1 value for the 2 placeholders of the SQL; nothing was sent\n"},
      {"INSERT INTO t VALUES(?, ?) RETURNING a", 2,
       "velmora-cli: the SQL of a batch must return no rows, and this one returns 1 column; "
       "nothing was sent\n"},
      // Refused as it was prepared: nothing ran, and nothing is said to be pending.
      {"INSERT INTO t VALUES(?, ?, ?)", 1,
       "Error: table t has 2 columns but 3 values were supplied\n"},
      {"INSERT INTO side.s VALUES(?, ?)", 1,
       "Error: row 3: 1 value given for 2 placeholders\n"
       "rows.csv:5: the batch failed at this record, its row 3\n" +
           pending},
  };
  for (const Case& c : cases) {
    const CliRun run = runCli({"--table", "batch", c.sql, "rows.csv", "--header"});
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ(c.err, run.err);
  }
  EXPECT_EQ("0", runWithSqlite(directory_.path() / "app.db", "SELECT count(*) FROM t"));
  // A batch refused at its first row ran nothing either.
  writeFile("short.csv", "1\n2,x\n");
  const CliRun first = runCli({"--table", "batch", "INSERT INTO side.s VALUES(?, ?)", "short.csv"});
  EXPECT_EQ(1, first.status);
  EXPECT_EQ(
      "Error: row 1: 1 value given for 2 placeholders\n"
      "short.csv:1: the batch failed at this record, its row 1\n",
      first.err);
}

// A script that the service cannot read ran nothing, and nothing is said to be pending; when
// the file is where velmora-cli runs, the way to run it from there is told.
TEST_F(CliTest, AScriptThatCannotBeReadRanNothingAndMayBeHere) {
  std::filesystem::create_directory("here");
  writeFile("here/local.sql", "INSERT INTO t VALUES(1, 2);\n");
  std::filesystem::current_path("here");
  const CliRun local = runCli({"--table", "script", "local.sql"});
  const CliRun in_shell = runCli({"--table"}, ".script local.sql\n");
  const CliRun missing = runCli({}, ".script missing.sql\n");
  std::filesystem::current_path(directory_.path());
  EXPECT_EQ(1, local.status);
  const std::string unread =
      "Error: cannot read the script file \"local.sql\": No such file or directory\n"
      "velmora-cli: the service reads local.sql on its own host, relative to its working "
      "directory, not here; to run the file of this host, ";
  EXPECT_EQ(unread + "pipe it: velmora-cli < local.sql\n", local.err);
  // In the shell, the way is the shell's.
  EXPECT_EQ(unread + "read it: .read local.sql\n", in_shell.err);
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ(
      "\"Error: cannot read the script file \\\"missing.sql\\\": No such file or directory\"\n",
      missing.out);
  EXPECT_EQ("", missing.err);
  // The service found the file, and could not read it: here is no better place.
  std::filesystem::create_directory("dir.sql");
  const CliRun directory = runCli({"--table", "script", "dir.sql"});
  EXPECT_EQ("Error: cannot read the script file \"dir.sql\": it is a directory\n", directory.err);
}

// The protocol has no escape for a comma in a value: --comma-as sends a text in its place, which
// the SQL turns back into a comma.
TEST_F(CliTest, CommaAsSendsCommasThatTheSqlPutsBack) {
  writeFile("names.csv", "\"Smith, John\",1\nDoe,2\n");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--comma-as", "char(31)", "exec", "INSERT INTO t VALUES(replace(?, char(31), ','), ?)",
        "Lee, Bo", "0"},
       0,
       ""},
      {{"batch", "INSERT INTO t VALUES(replace(?, '|', ','), ?)", "names.csv", "--comma-as", "|"},
       0,
       ""},
      // A value that holds the stand-in already would come back with a comma in its place.
      {{"--comma-as", "|", "exec", "INSERT INTO t VALUES(?, ?)", "a|b", "1"},
       2,
       "velmora-cli: value 1 holds the --comma-as text \"|\" already, which the SQL would make a "
       "comma\n"},
  };
  for (const Case& c : cases) {
    const CliRun run = runCli(c.arguments);
    SCOPED_TRACE(describe(c.arguments));
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(c.err, run.err);
  }
  EXPECT_EQ(R"([["Lee, Bo","0"],["Smith, John","1"],["Doe","2"]])",
            Request("eQuery~SELECT a, b FROM t ORDER BY rowid~all~"));
  // In the shell, as a dot-command from then on, and as .batch's option for that batch alone.
  const CliRun shell =
      runCli({},
             ".batch 'INSERT INTO t VALUES(replace(?, \"#\", \",\"), ?)' names.csv --comma-as #\n"
             ".comma-as char(31)\n.show\n"
             ".batch 'INSERT INTO t VALUES(replace(?, char(31), \",\"), ?)' names.csv\n"
             ".comma-as off\n.batch 'INSERT INTO t VALUES(?, ?)' names.csv\n");
  EXPECT_EQ(2, shell.status);
  EXPECT_NE(std::string::npos, shell.out.find("    comma-as: \"\\x1f\"\n")) << shell.out;
  EXPECT_EQ(
      "names.csv:1: value 1 holds \",\", which would split it into two values; to send it, "
      "give --comma-as 'char(31)' and write replace(?, char(31), ',') in the SQL for this "
      "value\n",
      shell.err);
  EXPECT_EQ("[[7]]", Request("eQuery~SELECT count(*) FROM t WHERE a IN ('Smith, John', 'Doe', "
                             "'Lee, Bo')~all~"));
}

// The sqlite3 shell's commands, over the service: .open, .read of a file of this host, which may
// .read another, .indexes, .databases, .output and .once, and .show.
TEST_F(CliTest, TheShellHasTheSqliteShellsCommands) {
  writeFile("inner.sql", "INSERT INTO t VALUES(2, 'two');\n");
  writeFile("outer.sql", "INSERT INTO t VALUES(1,\n  'one');\n.read inner.sql\n");
  const CliRun run = runCli({"--table", "--timeout", "7.5"},
                            ".open app.db\n"
                            ".read outer.sql\n"
                            "CREATE INDEX t_a ON t(a);\n"
                            ".indexes\n"
                            ".indexes nosuch\n"
                            ".databases\n"
                            ".once one.txt\n"
                            "SELECT a FROM t ORDER BY a;\n"
                            "SELECT 'after';\n"
                            ".output all.txt\n"
                            "SELECT 1;\n"
                            "SELECT 2;\n"
                            ".output\n"
                            ".mode csv\n"
                            ".show\n");
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("velmora-cli: the service appends .db to every name: app.db is opened as connect app\n",
            run.err);
  EXPECT_EQ(
      "OK\n"
      "t_a\n"
      "main: " +
          (directory_.path() / "app.db").string() +
          "\n"
          "┌───────┐\n"
          "│ after │\n"
          "└───────┘\n"
          "    endpoint: tcp://localhost:3000\n"
          "    database: app, " +
          (directory_.path() / "app.db").string() +
          "\n"
          "        mode: csv\n"
          "     headers: off\n"
          "   nullvalue: \"\"\n"
          "colseparator: \",\"\n"
          "rowseparator: \"\\r\\n\"\n"
          "       width: \n"
          "        echo: off\n"
          "         eqp: off\n"
          "       timer: off\n"
          "     changes: off\n"
          "        bail: off\n"
          "     timeout: 7.5 s\n"
          "      output: stdout\n"
          "    comma-as: off\n",
      run.out);
  EXPECT_EQ("┌───┐\n│ 1 │\n│ 2 │\n└───┘\n", readFile("one.txt"));
  EXPECT_EQ("┌───┐\n│ 1 │\n└───┘\n┌───┐\n│ 2 │\n└───┘\n", readFile("all.txt"));
}

// .dump writes SQL that makes the database again, every value as SQLite's own quote() writes
// it; run as a script on the service, it makes a copy equal to the original.
TEST_F(CliTest, DumpWritesSqlThatMakesTheDatabaseAgain) {
  for (const std::string_view request : {
           "eQuery~CREATE TABLE \"odd name\"(id INTEGER PRIMARY KEY AUTOINCREMENT, v, "
           "g AS (typeof(v)))~~",
           "eQuery~INSERT INTO \"odd name\"(v) VALUES(x'00ff'), (0.1), (0.30000000000000004), "
           "(1e999), (-1e999), (-9223372036854775807 - 1), ('it''s' || char(10) || 'two'), (NULL), "
           "(3.0), ('')~~",
           "eQuery~CREATE INDEX t_a ON t(a)~~",
           "eQuery~CREATE VIEW w AS SELECT v FROM \"odd name\"~~",
           "eQuery~CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO \"odd name\"(v) "
           "VALUES(new.a); END~~",
           "eQuery~INSERT INTO t VALUES(1, 'x')~~",
       }) {
    ASSERT_EQ("true", Request(request)) << request;
  }
  const CliRun dump = runCli({}, ".dump\n");
  ASSERT_EQ(0, dump.status) << dump.err;
  EXPECT_TRUE(dump.out.starts_with("PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n")) << dump.out;
  EXPECT_NE(std::string::npos, dump.out.find("INSERT INTO \"odd name\"(id,v) VALUES(1,X'00FF');\n"))
      << dump.out;
  writeFile("dump.sql", dump.out);
  ASSERT_EQ("true", Request("Connect~copy"));
  ASSERT_EQ("true", Request("sQuery~dump.sql"));
  for (const std::string sql : {
           "SELECT id, quote(v), g FROM \"odd name\" ORDER BY id",
           "SELECT quote(a), quote(b) FROM t",
           "SELECT name, seq FROM sqlite_sequence",
           "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name",
       }) {
    EXPECT_EQ(runWithSqlite(directory_.path() / "app.db", sql),
              runWithSqlite(directory_.path() / "copy.db", sql))
        << sql;
  }
  // .dump TABLE: that table and what belongs to it.
  const CliRun one = runCli({}, ".connect app\n.dump t\n");
  EXPECT_EQ(
      "true\n"
      "PRAGMA foreign_keys=OFF;\n"
      "BEGIN TRANSACTION;\n"
      "CREATE TABLE t(a, b);\n"
      "INSERT INTO t(a,b) VALUES(1,'x');\n"
      "CREATE INDEX t_a ON t(a);\n"
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO \"odd name\"(v) VALUES(new.a); END;\n"
      "COMMIT;\n",
      one.out);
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
      ".mode grid\n"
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
      "[{\"group_concat(x)\":\"1,2,3,4,5\"}]\n"
      "true\n"
      "\"Error: the database is closed; send Connect~name to open one\"\n"
      "true\n" +
          help,
      run.out);
  // The help lists every dot-command.
  for (const std::string_view command : {".help",
                                         ".connect NAME",
                                         ".open NAME",
                                         ".close",
                                         ".databases",
                                         ".tables [PATTERN]",
                                         ".indexes [PATTERN]",
                                         ".schema [TABLE]",
                                         ".dump [TABLE]",
                                         ".read FILE",
                                         ".script PATH",
                                         ".batch SQL FILE",
                                         ".backup DEST",
                                         ".mode [MODE] [TABLE]",
                                         ".headers on|off",
                                         ".nullvalue TEXT",
                                         ".output [FILE]",
                                         ".once FILE",
                                         ".show",
                                         ".timeout SECONDS",
                                         ".quit",
                                         ".exit"}) {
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
       "velmora-cli: .mode: \"wide\" is none of grid, box, column, csv, html, insert, json, line, "
       "list, markdown, quote, table, tabs, raw\n"},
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
      // And so it is on the first line: SQL, not a request, since no command comes before it.
      {"SELECT 'a~b';\nSELECT 2;\n", 2, "",
       "velmora-cli: the SQL holds \"~\", which the protocol cannot carry; in SQL, char(126) "
       "makes a \"~\"\n"},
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

// The service appends .db to every name: given with it, a name loses it here rather than make
// data.db.db. A database that Connect has just made, as a mistyped name does, is told apart.
TEST_F(CliTest, ConnectTakesOffTheDbThatTheServiceAppendsAndTellsANewDatabase) {
  const std::string appended =
      "velmora-cli: the service appends .db to every name: data.db is opened as connect data\n";
  const std::string empty =
      "velmora-cli: data.db is new and empty; if you meant a database that exists, check its "
      "name (relative to the service's working directory)\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"connect", "data.db"}, 0, "true\n", appended + empty},
      {{"--table", "connect", "data"}, 0, "OK\n", empty},
      {{"connect", "app.db"},
       0,
       "true\n",
       "velmora-cli: the service appends .db to every name: app.db is opened as connect app\n"},
      {{"connect", ".db"},
       2,
       "",
       "velmora-cli: \".db\" leaves no name once its .db is taken off, and the service appends "
       ".db to every name\n"},
  };
  for (const Case& c : cases) {
    const CliRun run = runCli(c.arguments);
    SCOPED_TRACE(describe(c.arguments));
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ(c.err, run.err);
  }
  EXPECT_TRUE(std::filesystem::exists("data.db"));
  EXPECT_FALSE(std::filesystem::exists("data.db.db"));
  EXPECT_EQ("[[0]]", Request("eQuery~SELECT count(*) FROM t~all~"));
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

  // Without .db, the copy gets it: connect could never open it otherwise.
  const CliRun table = runCli({"--table", "backup", "copy2"});
  EXPECT_EQ(0, table.status) << table.err;
  EXPECT_EQ("copied to copy2.db on the service's host; its integrity check: ok\n", table.out);
  EXPECT_TRUE(std::filesystem::exists("copy2.db"));

  // As SQLite does, an existing file is never overwritten.
  const std::string before = readFile(directory_.path() / "copy.db");
  const CliRun again = runCli({"--table", "backup", "copy.db"});
  EXPECT_EQ(1, again.status);
  EXPECT_EQ("", again.out);
  EXPECT_EQ(
      "Error: output file already exists\n"
      "velmora-cli: copy.db exists already on the service's host, and a backup never replaces a "
      "file: give another name\n",
      again.err);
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

// The prompts of the shell while app.db is open, as it is in CliTest.
// A table that both shells write alike: no BLOB (which the sqlite3 shell writes as its bytes and
// velmora-cli as the base64 of a reply), no REAL past 15 digits, no line break in a cell.
constexpr std::string_view kPeople =
    "eQuery~CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT, score REAL, note)~~";
constexpr std::string_view kPeopleRows =
    "eQuery~INSERT INTO p VALUES(1, 'Ann', 9.5, 'a|b'), (2, 'Lee \"Bo\"', NULL, 'it''s'), "
    "(3, '<&>', 7.0, NULL), (4, 'x,y', -0.25, 12)~~";

// The sqlite3 shell, run on a copy of app.db as it is now, so that what one shell changes the
// other finds as it was.
class SqliteShellTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    ASSERT_EQ("true", Request(kPeople));
    ASSERT_EQ("true", Request(kPeopleRows));
  }
  std::filesystem::path Copy() {
    const std::filesystem::path copy = directory_.path() / "reference.db";
    std::filesystem::copy_file(directory_.path() / "app.db", copy,
                               std::filesystem::copy_options::overwrite_existing);
    return copy;
  }
};

// Where both have it, velmora-cli prints what the sqlite3 shell prints: each mode, with the names
// of the columns and without, and the dot-commands that change what is printed.
TEST_F(SqliteShellTest, ModesAndDotCommandsPrintWhatTheSqliteShellPrints) {
  std::vector<std::string> inputs;
  for (const std::string mode : {"list", "column", "markdown", "table", "box", "quote", "tabs",
                                 "html", "insert", "csv", "line", "json"}) {
    for (const std::string headers : {"off", "on"}) {
      inputs.push_back(".headers " + headers + "\n.mode " + mode + "\nSELECT * FROM p;\n");
    }
  }
  for (const std::string input : {
           ".mode insert people\n.headers on\nSELECT name, score FROM p WHERE id < 3;\n",
           ".mode column\n.width 5 -6 0 3\nSELECT * FROM p;\n.mode table\n.width 3 -4\n"
           "SELECT id, name FROM p;\n.mode box\n.width 2\nSELECT name FROM p;\n.width\n"
           ".mode markdown\nSELECT id FROM p;\n",
           // .mode column names the columns from then on, unless .headers said otherwise.
           ".mode column\n.mode list\nSELECT id FROM p;\n",
           ".headers off\n.mode column\n.mode list\nSELECT id FROM p;\n",
           ".separator ; X\nSELECT id, name FROM p;\n.separator \"|\" \"\\n\"\n.nullvalue (none)\n"
           "SELECT note FROM p;\n.mode csv\n.separator ;\nSELECT id, name FROM p;\n",
           ".mode\n.mode csv\n.mode\n",
           ".print a \"b c\"  d\\te 'f\\tg'\n.print\n",
           ".echo on\nSELECT 1;\n.print x\n.echo off\nSELECT 2;\n",
           ".eqp on\nSELECT * FROM p WHERE id = 1;\nSELECT name FROM p WHERE score > 1 UNION "
           "SELECT note FROM p ORDER BY 1;\nCREATE TABLE q(x);\nDROP TABLE q;\n.eqp off\n"
           "SELECT 3;\n",
           ".changes on\nCREATE TABLE q(x);\nINSERT INTO q VALUES(1), (2);\nSELECT * FROM q;\n"
           "UPDATE q SET x = x + 1;\nDROP TABLE q;\n.changes off\nSELECT 4;\n",
       }) {
    inputs.push_back(input);
  }
  for (const std::string& input : inputs) {
    const std::filesystem::path reference = Copy();
    // Both from the sqlite3 shell's first mode; the Connect, which prints nothing there, counts
    // the connection's changes from nought, as a new shell does.
    const CliRun run = runCli({}, ".mode list\n.connect app\n" + input);
    const CliRun sqlite = runSqliteShell(reference, ".mode list\n" + input);
    SCOPED_TRACE(input);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    EXPECT_EQ(sqlite.out, run.out);
  }
}

// The sqlite3 shell's single-dash options, before the database and the SQL of the command line.
TEST_F(SqliteShellTest, TheSqliteShellsOptionsDoWhatTheyDoThere) {
  const std::string sql = "SELECT id, name, score FROM p WHERE id < 4";
  for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
           {},
           {"-header"},
           {"-noheader"},
           {"-csv"},
           {"-csv", "-header"},
           {"-json"},
           {"-box"},
           {"-line"},
           {"-list"},
           {"-column"},
           {"-column", "-header"},
           {"-markdown"},
           {"-table"},
           {"-html"},
           {"-quote"},
           {"-tabs"},
           {"-separator", ";"},
           {"-csv", "-separator", ";"},
           {"-separator", ";", "-csv"},
           {"-nullvalue", "-"},
           {"-cmd", ".mode csv", "-cmd", ".headers on"},
           {"-header", "-cmd", ".headers off"},
           {"-echo", "-bail", "-batch"},
       }) {
    const CliRun run = runCli([&] {
      std::vector<std::string> words = options;
      // With neither a mode nor an option of list, this shell's own is the first: into a pipe,
      // each reply as received. The sqlite3 shell's is list.
      const bool chooses = std::any_of(options.begin(), options.end(), [](const std::string& o) {
        return o != "-echo" && o != "-bail" && o != "-batch";
      });
      if (!chooses) words.push_back("-list");
      words.insert(words.end(), {"app", sql, "SELECT 'two'"});
      return words;
    }());
    const CliRun sqlite = runSqliteShell(Copy(), "", options, {sql, "SELECT 'two'"});
    SCOPED_TRACE(testing::PrintToString(options));
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    EXPECT_EQ(sqlite.out, run.out);
  }
  // The first argument that fails ends them, as there.
  const CliRun failing = runCli({"-list", "app", "SELECT * FROM nosuch", "SELECT 1"});
  EXPECT_EQ(1, failing.status);
  EXPECT_EQ("", failing.out);
  EXPECT_EQ("Error: no such table: nosuch\n", failing.err);
}

// The sqlite3 shell's ways of starting: a database then SQL and dot-commands, or these alone; a
// start-up file, ~/.velmorarc or -init's, before -cmd, before the rest. A word close to a command
// is taken for a mistyped one, since a Connect would make a database and move every client to it.
TEST_F(CliTest, TheCommandLineIsTheSqliteShellsToo) {
  ASSERT_EQ("true", Request("eQuery~INSERT INTO t VALUES(1, 'x')~~"));
  ASSERT_EQ("true", Request("Connect~other"));
  writeFile("init.sql", ".mode csv\n.headers on\n");
  struct Case {
    std::vector<std::string> arguments;
    std::string startup;  // ~/.velmorarc, when not empty
    int status;
    std::string out;
    std::string err = "";
  };
  for (const Case& c : {
           Case{{"app", "SELECT a, b FROM t"}, "", 0, "[[1,\"x\"]]\n"},
           Case{{"app.db", "SELECT count(*) FROM t"},
                "",
                0,
                "[[1]]\n",
                "velmora-cli: the service appends .db to every name: app.db is opened as connect "
                "app\n"},
           Case{{"app", ".tables", "SELECT 2; SELECT 3"}, "", 0, "[[\"t\"]]\n[[2]]\n[[3]]\n"},
           // The database open stays, for the next without one.
           Case{{".schema"}, "", 0, "[[\"CREATE TABLE t(a, b);\"]]\n"},
           Case{{"SELECT 1 AS one"}, ".mode line\n", 0, "  one = 1\n"},
           Case{{"-init", "init.sql", "SELECT 1 AS one"}, ".mode line\n", 0, "one\r\n1\r\n"},
           Case{
               {"-cmd", ".headers off", "SELECT 1 AS one"}, ".mode csv\n.headers on\n", 0, "1\r\n"},
           Case{{"-init", "nosuch.sql", "SELECT 1"},
                "",
                2,
                "[[1]]\n",
                "velmora-cli: the start-up file nosuch.sql cannot be read: No such file or "
                "directory\n"},
           Case{{"pong"},
                "",
                2,
                "",
                "velmora-cli: unknown command 'pong'; did you mean 'ping'? (a database of that "
                "name: velmora-cli connect pong)\n"},
           Case{{"-cmd", ".mode csv", "query", "SELECT 1"},
                "",
                2,
                "",
                "velmora-cli: -cmd is for the shell, not for query\nRun with --help for more "
                "information.\n"},
           Case{{"--json", "--header", "query", "SELECT 1"},
                "",
                2,
                "",
                "velmora-cli: --header shows the names of the columns, and --json prints each "
                "reply as received, which holds none: give --table or --csv, or -json for rows as "
                "objects under their names\nRun with --help for more information.\n"},
           Case{{"-box", "--table", "ping"},
                "",
                2,
                "",
                "velmora-cli: --table and a mode of the sqlite3 shell each choose how rows are "
                "printed: give one of them\nRun with --help for more information.\n"},
           Case{{"-header", "query", "SELECT 1 AS one"}, "", 0, "one\n1\n"},
           Case{{" ", "SELECT 1"},
                "",
                2,
                "",
                "velmora-cli: \" \" names no database: give a database's name, SQL or a "
                "dot-command\n"},
           Case{{"-version"}, "", 0, "velmora-cli 0.1.0\n"},
       }) {
    writeFile(".velmorarc", c.startup);
    if (c.startup.empty()) std::filesystem::remove(".velmorarc");
    const CliRun run = runCli(c.arguments);
    SCOPED_TRACE(describe(c.arguments) + " after " + c.startup);
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ(c.err, run.err);
  }
  EXPECT_FALSE(std::filesystem::exists(directory_.path() / "pong.db"));
}

// .import, as the sqlite3 shell imports the same file: the rows, what the table is made of, and
// the warnings, compared with what the sqlite3 shell made of it. A value with a comma, a quote, a
// line break, or what the protocol cuts at ("~", "/^/") goes in as it is.
TEST_F(SqliteShellTest, ImportPutsTheRowsWhereTheSqliteShellPutsThem) {
  writeFile("header.csv",
            "name,score,note\nAnn,9.5,\"a, b\"\n\"Lee \"\"Bo\"\"\",,\"two\nlines\"\n"
            "Ti~lde,1,/^/x/^\n");
  writeFile("plain.csv", "5,Kim,8,\n6,Mo,,\"x,\"\"y\"\"\"\n");
  writeFile("ragged.csv", "7,Ida\n8,Ed,3,n,extra\n9,Al,2,\n");
  writeFile("piped.txt", "10|Zoe|1|a,b\n");
  struct Case {
    std::string input;
    std::string check;  // the SQL whose rows are compared
  };
  for (const Case& c : {
           Case{".import --csv header.csv new\n",
                "SELECT quote(name), quote(score), quote(note) FROM new"},
           Case{".import --csv plain.csv p\n",
                "SELECT quote(id), quote(name), quote(score), quote(note) FROM p"},
           Case{".import --csv ragged.csv p\n",
                "SELECT quote(id), quote(name), quote(score), quote(note) FROM p"},
           Case{".import --csv --skip 1 header.csv new\n", "SELECT count(*) FROM new"},
           Case{".mode csv\n.import header.csv new\n", "SELECT count(*) FROM new"},
           Case{".mode list\n.import piped.txt p\n", "SELECT quote(id), quote(note) FROM p"},
       }) {
    const std::filesystem::path reference = Copy();
    const CliRun run = runCli({}, ".connect app\n" + c.input);
    const CliRun sqlite = runSqliteShell(reference, c.input);
    SCOPED_TRACE(c.input);
    EXPECT_EQ(0, run.status) << run.err;
    // The warnings, FILE:LINE as there.
    EXPECT_EQ(sqlite.err, run.err);
    EXPECT_EQ(runWithSqlite(reference, c.check),
              runWithSqlite(directory_.path() / "app.db", c.check));
    EXPECT_EQ(runWithSqlite(reference, "SELECT sql FROM sqlite_schema"),
              runWithSqlite(directory_.path() / "app.db", "SELECT sql FROM sqlite_schema"));
  }
  EXPECT_NE(std::string::npos,
            runWithSqlite(directory_.path() / "app.db", "SELECT note FROM new").find("/^/x/^"));
  // --strict refuses a ragged file, and sends nothing.
  const CliRun strict = runCli({}, ".import --csv --strict ragged.csv p\nSELECT 'after';\n");
  EXPECT_EQ(2, strict.status);
  EXPECT_EQ(
      "ragged.csv:1: expected 4 columns but found 2; --strict refuses a record of another "
      "length, and nothing was sent\n",
      strict.err);
  EXPECT_EQ("", strict.out);
  // Problems of the file and of the words.
  for (const auto& [input, err] : std::vector<std::pair<std::string, std::string>>{
           {".import nosuch.csv p\n", "nosuch.csv: No such file or directory\n"},
           {".import --csv header.csv\n",
            "velmora-cli: usage: .import [--csv] [--skip N] [--strict] FILE TABLE\n"},
           {".import --tabs header.csv p\n",
            "velmora-cli: .import: \"--tabs\" is none of --csv, --skip N, --strict\n"},
           {".import --skip x header.csv p\n",
            "velmora-cli: .import: --skip takes a number of records, not \"x\"\n"},
       }) {
    const CliRun run = runCli({}, input);
    EXPECT_EQ(2, run.status) << input;
    EXPECT_EQ(err, run.err) << input;
  }
}

// A dump restores from a pipe or .read, made by .dump or by the sqlite3 shell's .dump, without a
// false error: its BEGIN ... COMMIT is told, and its INSERTs go many rows a request. Every
// storage class comes back as it was, row by row and type by type.
TEST_F(CliTest, ADumpRestoresEveryValueAsItWas) {
  const std::filesystem::path source = directory_.path() / "source.db";
  runWithSqlite(source,
                "CREATE TABLE v(id INTEGER PRIMARY KEY, x, y TEXT, z REAL, w BLOB); "
                "INSERT INTO v(x, y, z, w) VALUES(-9223372036854775808, 'it''s', 0.1, x'00ff'), "
                "(9223372036854775807, 'two' || char(10) || 'lines' || char(13), 1e300, x''), "
                "(0.30000000000000004, '中', -0.0, NULL), (1e999, '', 3, 'text'), "
                "(-1e999, NULL, NULL, zeroblob(3)), (x'ff00', '~/^/,', 2.5, 7); "
                "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1200) "
                "INSERT INTO v(x, y) SELECT n, 'row ' || n FROM c; "
                "CREATE INDEX v_y ON v(y); CREATE VIEW w AS SELECT id FROM v;",
                Access::kWrite);
  const std::string check =
      "SELECT id, quote(x), typeof(x), quote(y), typeof(y), quote(z), typeof(z), "
      "quote(w), typeof(w) FROM v ORDER BY id";
  const std::string original = runWithSqlite(source, check);
  writeFile("sqlite.sql", runSqliteShell(source, ".dump\n").out);
  ASSERT_EQ("true", Request("Connect~source"));
  const CliRun own = runCli({}, ".dump\n");
  ASSERT_EQ(0, own.status) << own.err;
  writeFile("own.sql", own.out);
  const std::string told =
      "velmora-cli: BEGIN ... COMMIT is not sent: the service commits each request that "
      "succeeds, so the statements up to COMMIT are committed as they go, INSERTs into one table "
      "500 rows a request, and one that fails leaves those before it in place\n";
  int copy = 0;
  for (const std::string dump : {"sqlite.sql", "own.sql"}) {
    for (const bool by_read : {false, true}) {
      const std::string name = "copy" + std::to_string(++copy);
      ASSERT_EQ("true", Request("Connect~" + name));
      const CliRun run = by_read ? runCli({"--table"}, ".read " + dump + "\n")
                                 : runCli({"--table"}, readFile(dump));
      SCOPED_TRACE(dump + (by_read ? " by .read" : " piped"));
      EXPECT_EQ(0, run.status);
      EXPECT_EQ(told, run.err);
      EXPECT_EQ("", run.out);
      EXPECT_EQ(original, runWithSqlite(directory_.path() / (name + ".db"), check));
      EXPECT_EQ(runWithSqlite(source, "SELECT type, name, sql FROM sqlite_schema ORDER BY name"),
                runWithSqlite(directory_.path() / (name + ".db"),
                              "SELECT type, name, sql FROM sqlite_schema ORDER BY name"));
    }
  }
  // An INSERT that fails in a group of them is told as it would be alone, and the others go in,
  // as they go in from the sqlite3 shell.
  writeFile("clash.sql",
            "BEGIN TRANSACTION;\nCREATE TABLE u(a UNIQUE);\nINSERT INTO u VALUES(1);\n"
            "INSERT INTO u VALUES(2);\nINSERT INTO u VALUES(1);\nINSERT INTO u VALUES(3);\n"
            "COMMIT;\n");
  ASSERT_EQ("true", Request("Connect~clash"));
  const CliRun clash = runCli({"--table"}, readFile("clash.sql"));
  EXPECT_EQ(1, clash.status);
  EXPECT_EQ(told + "Error: UNIQUE constraint failed: u.a\n", clash.err);
  EXPECT_EQ("1;2;3", runWithSqlite(directory_.path() / "clash.db", "SELECT a FROM u ORDER BY a"));
}

// What the other dot-commands of the sqlite3 shell do here: .timer tells each statement's round
// trip, .bail stops at an error, .cd moves what a file's path is relative to, .shell runs a
// command, and a dot-command's name typed without its dot is told rather than taken for SQL.
TEST_F(CliTest, TheSqliteShellsOtherDotCommands) {
  std::filesystem::create_directory("sub");
  writeFile("sub/one.sql", "SELECT 'from sub';\n");
  struct Case {
    std::string input;
    int status;
    std::string out;
    std::string err = "";
  };
  for (const Case& c : {
           Case{".mode list\n.cd sub\n.read one.sql\n.shell echo \"a b\" c\n.system exit 3\n", 0,
                "from sub\na b c\n", "velmora-cli: exit ended with exit status 3\n"},
           Case{".mode list\n.cd nosuch\nSELECT 1;\n", 2, "",
                "velmora-cli: .cd: cannot change to the directory nosuch: No such file or "
                "directory\n"},
           Case{".mode list\nSELECT * FROM nosuch;\nSELECT 1;\n.bail on\nSELECT * FROM nosuch;\n"
                "SELECT 2;\n",
                1, "1\n", "Error: no such table: nosuch\nError: no such table: nosuch\n"},
           Case{"backup x\nSELECT 1;\n", 2, "",
                "velmora-cli: 'backup' is no SQL; did you mean '.backup x'?\n"},
           Case{".mode list\n.echo maybe\n", 2, "",
                "velmora-cli: .echo: \"maybe\" is neither on nor off\n"},
           Case{".mode list\n.width 5 x\n", 2, "",
                "velmora-cli: .width: \"x\" is not a whole number of columns\n"},
           Case{".mode insert\n.mode list t\n", 2, "",
                "velmora-cli: .mode: only insert takes a TABLE\n"},
       }) {
    const CliRun run = runCli({}, c.input);
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ(c.err, run.err);
  }
  // Each statement's round trip after its rows, in seconds to the millisecond; none for a
  // dot-command.
  const CliRun timed = runCli({}, ".mode list\n.timer on\nSELECT 1;\n.print x\n");
  EXPECT_EQ(0, timed.status) << timed.err;
  const std::string_view out = timed.out;
  const std::string_view before = "1\nRun Time: real ";
  const std::size_t point = out.find('.', before.size());
  ASSERT_TRUE(out.starts_with(before) && point != std::string_view::npos) << out;
  const std::string_view seconds = out.substr(before.size(), point - before.size());
  EXPECT_FALSE(seconds.empty()) << out;
  EXPECT_EQ(std::string::npos, seconds.find_first_not_of("0123456789")) << out;
  EXPECT_EQ(point + 4, out.find_first_not_of("0123456789", point + 1)) << out;
  EXPECT_EQ("\nx\n", out.substr(point + 4)) << out;
}

constexpr std::string_view kPrompt = "velmora app> ";
constexpr std::string_view kMore = "        ...> ";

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
  // Waits for the prompt and for the line editor to read keys, then types `keys`. Keys typed
  // before then meet the terminal's own line editing, where Ctrl-D is no key but the end of the
  // input, and never reaches the line editor: libedit writes its prompt first and only then
  // takes the terminal out of canonical mode, so on a busy machine a Ctrl-D typed as soon as
  // the prompt shows was lost, and the shell waited for ever.
  bool typeAtPrompt(std::string_view keys, std::string_view prompt = kPrompt) {
    if (!waitFor(prompt) || !waitForLineEditor()) return false;
    type(keys);
    return true;
  }
  const std::string& output() const { return output_; }

 private:
  // Whether the terminal left canonical mode within a minute; on Linux, the master side of a
  // pseudo-terminal reads the modes that the program set on its side.
  bool waitForLineEditor() {
    for (int tries = 0; tries < 60'000; ++tries) {
      termios modes{};
      if (tcgetattr(terminal_, &modes) != 0) return false;
      if ((modes.c_lflag & ICANON) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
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
  // A line first tells what answers, and which database is open, for every client.
  ASSERT_TRUE(
      terminal.waitFor("velmora-cli: tcp://localhost:3000 answers Velmora Running; the "
                       "database open, for every client, is " +
                       (directory_.path() / "app.db").string() + "; .help lists the commands\r\n"))
      << terminal.output();
  ASSERT_TRUE(terminal.typeAtPrompt("init\r")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("Velmora Running")) << terminal.output();
  // Ctrl-P brings back the request before.
  ASSERT_TRUE(terminal.typeAtPrompt("\x10\r")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("Velmora Running")) << terminal.output();
  ASSERT_TRUE(terminal.typeAtPrompt("eQuery~SELECT nosuch~all~\r")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("Error: no such column: nosuch")) << terminal.output();
  // Ctrl-H takes back a typed character.
  ASSERT_TRUE(terminal.typeAtPrompt("eQuery~SELECT 78\x08~all~\r")) << terminal.output();
  // At a terminal, rows come as a table.
  ASSERT_TRUE(terminal.waitFor("│ 7 │")) << terminal.output();
  ASSERT_TRUE(terminal.typeAtPrompt("\x04")) << terminal.output();
  EXPECT_EQ(1, terminal.finish()) << terminal.output();
}

TEST_F(CliTest, PromptGathersSqlOverLinesAndTakesDotCommands) {
  Terminal terminal({});
  SKIP_WITHOUT(terminal);
  const auto at = [&](std::string_view keys, std::string_view prompt = kPrompt) {
    return terminal.typeAtPrompt(keys, prompt);
  };
  ASSERT_TRUE(at("INSERT INTO t\r")) << terminal.output();
  ASSERT_TRUE(at("  VALUES('a;b', NULL),\r", kMore)) << terminal.output();
  ASSERT_TRUE(at("  ('NULL', 2);\r", kMore)) << terminal.output();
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
  ASSERT_TRUE(terminal.waitFor("\r\nt\r\n")) << terminal.output();
  ASSERT_TRUE(at(".mode grid\r"));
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
  // A mistyped dot-command is told, and neither ends the prompt nor counts in its exit status;
  // an INSERT, as in the sqlite3 shell, says nothing.
  EXPECT_EQ(0, terminal.finish()) << terminal.output();
  EXPECT_EQ(std::string::npos, terminal.output().find("(no rows)")) << terminal.output();
}

// Another client's Connect moves every client: at the prompt the shell looks before each
// statement, says so in one line, and names the database in its prompt. A schema that another
// client changed is read again, so that the names stay true.
TEST_F(CliTest, TheShellTellsWhenAnotherClientMovesIt) {
  ASSERT_EQ("true", Request("eQuery~INSERT INTO t VALUES(1, 2)~~"));
  Terminal terminal({});
  SKIP_WITHOUT(terminal);
  const std::string app = (directory_.path() / "app.db").string();
  const std::string other = (directory_.path() / "other.db").string();
  ASSERT_TRUE(terminal.typeAtPrompt(".mode json\r")) << terminal.output();
  ASSERT_TRUE(terminal.typeAtPrompt("SELECT * FROM t;\r")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("[{\"a\":1,\"b\":2}]")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor(kPrompt)) << terminal.output();
  ASSERT_EQ("true", Request("eQuery~ALTER TABLE t ADD COLUMN c~~"));
  ASSERT_TRUE(terminal.typeAtPrompt("SELECT * FROM t;\r", "")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("[{\"a\":1,\"b\":2,\"c\":null}]")) << terminal.output();

  ASSERT_TRUE(terminal.waitFor(kPrompt)) << terminal.output();
  ASSERT_EQ("true", Request("Connect~other"));
  ASSERT_TRUE(terminal.typeAtPrompt("SELECT 1 AS one;\r", "")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("velmora-cli: the service has another database open now, " + other +
                               " (it was " + app +
                               "): another client's Connect moves every "
                               "client\r\n[{\"one\":1}]"))
      << terminal.output();
  ASSERT_TRUE(terminal.waitFor("velmora other> ")) << terminal.output();
  ASSERT_EQ("true", Request("Close"));
  ASSERT_TRUE(terminal.typeAtPrompt(".mode table\r", "")) << terminal.output();
  ASSERT_TRUE(terminal.typeAtPrompt("SELECT 1;\r", "velmora other> ")) << terminal.output();
  // With no database open, the way to open one is the shell's.
  ASSERT_TRUE(terminal.waitFor("velmora-cli: the service has no database open now (it was " +
                               other +
                               "): another client's Close or Connect, or a restart of the service, "
                               "closed it\r\nError: the database is closed; .connect NAME opens or "
                               "creates NAME.db"))
      << terminal.output();
  ASSERT_TRUE(terminal.typeAtPrompt(".connect app\r", "velmora> ")) << terminal.output();
  ASSERT_TRUE(terminal.typeAtPrompt("\x04")) << terminal.output();
  EXPECT_EQ(1, terminal.finish()) << terminal.output();
}

// At the prompt, a reply from another node than the last is told in one line.
TEST_F(CliTest, ThePromptTellsWhenAnotherNodeAnswers) {
  // A node that answers the first line's two requests, and then has no leader.
  FakePeer electing({"\"Velmora Running\"", "\"Error: the database is closed\""}, noLeaderReply());
  Terminal terminal({"--endpoint", electing.endpoint() + ",tcp://localhost:3000"});
  SKIP_WITHOUT(terminal);
  ASSERT_TRUE(terminal.waitFor("velmora-cli: " + electing.endpoint() + " answers Velmora Running"))
      << terminal.output();
  ASSERT_TRUE(terminal.typeAtPrompt("SELECT 6 * 7;\r", "velmora> ")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("velmora-cli: tcp://localhost:3000 answers now\r\n┌────┐\r\n│ 42 │"))
      << terminal.output();
  // The node that answered stays the first one asked: no other line.
  ASSERT_TRUE(terminal.typeAtPrompt("SELECT 1;\r")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("│ 1 │")) << terminal.output();
  ASSERT_TRUE(terminal.typeAtPrompt("\x04")) << terminal.output();
  EXPECT_EQ(0, terminal.finish()) << terminal.output();
  const std::string& shown = terminal.output();
  EXPECT_EQ(shown.find("answers now"), shown.rfind("answers now")) << shown;
  // The first line's two requests, and the look before the first statement.
  EXPECT_EQ(3u, electing.stop().size());
}

// Ctrl-C never ends the prompt: it clears what is being typed, or closes the connection of the
// request it waits for, which stops the request on the service; so does a time-out.
TEST_F(CliTest, CtrlCAndTimeOutsStopTheRequestAndLeaveThePromptRunning) {
  // Minutes of work, unless it is stopped.
  const std::string slow_insert =
      "INSERT INTO t SELECT x, x FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
      "FROM c WHERE x < 300000000) SELECT x FROM c);\r";
  Terminal terminal({"--timeout", "600"});
  SKIP_WITHOUT(terminal);
  const auto at = [&](std::string_view keys, std::string_view prompt = kPrompt) {
    return terminal.typeAtPrompt(keys, prompt);
  };
  ASSERT_TRUE(at("SELECT 'half\r")) << terminal.output();
  ASSERT_TRUE(at("typed\x03", kMore)) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("^C\r\n")) << terminal.output();
  // Nothing of the statement cleared is left to run into this one.
  ASSERT_TRUE(at("SELECT 'after';\r")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("│ after │")) << terminal.output();

  ASSERT_TRUE(at(slow_insert)) << terminal.output();
  ASSERT_TRUE(waitForWriteLock(directory_.path() / "app.db")) << terminal.output();
  terminal.type("\x03");
  ASSERT_TRUE(
      terminal.waitFor("velmora-cli: interrupted: the connection to tcp://localhost:3000 is "
                       "closed, which stops the request on the service\r\n"))
      << terminal.output();
  // Another client is served, and the statement stopped left no row.
  EXPECT_EQ("[[0]]", Request("eQuery~SELECT count(*) FROM t~all~"));
  ASSERT_TRUE(at("SELECT count(*) FROM t;\r")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("│ 0 │")) << terminal.output();

  ASSERT_TRUE(at(".timeout 0.2\r")) << terminal.output();
  ASSERT_TRUE(at(slow_insert)) << terminal.output();
  ASSERT_TRUE(
      terminal.waitFor("within 0.2 s; its connection is closed, which stops the request "
                       "on the service"))
      << terminal.output();
  ASSERT_TRUE(at(".timeout 600\r")) << terminal.output();
  ASSERT_TRUE(at("SELECT count(*) FROM t;\r")) << terminal.output();
  ASSERT_TRUE(terminal.waitFor("│ 0 │")) << terminal.output();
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
    ASSERT_TRUE(terminal.typeAtPrompt("  40 + 2;\r", kMore)) << terminal.output();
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
