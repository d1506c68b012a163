// Many clients at once against the real executable for a while: a mix of every command and
// fetch mode, batches and scripts, and requests that are refused. Every reply is checked
// against what its request must give, no request goes without its reply, the failure lines are
// exactly those of the failed batches and scripts, what was committed is all there at the end,
// and the service's memory at the end is within 10% of what it was after the warm-up.
//
// The run lasts 60 seconds; `--seconds=N` makes it longer (or shorter). The memory bound holds
// only in the build without sanitizers.
//
// All clients share the one connection, so one client's Close makes the others' statements
// fail until it connects again: a statement's reply is its answer, or that refusal. Each client
// writes and deletes rows of its own, so what it reads back is known; batches that fail on
// purpose leave their rows pending in a table that nobody reads.
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tests/harness.h"
#include "tests/replies.h"
#include "tests/requests.h"
#include "tests/service_process.h"
#include "velmora/reply.h"
#include "velmora/request.h"

namespace velmora::test {
namespace {

using Clock = std::chrono::steady_clock;
using client::Fetch;

int soak_seconds = 60;
constexpr int kClients = 32;
constexpr long kMaxRequestsPerClient = 2000000;
constexpr int kFixedRows = 20;
// A client deletes its oldest rows past this many, so that the work stays the same throughout
// and the memory after the warm-up is a fair measure.
constexpr std::size_t kMaxOwnRows = 200;

std::string json(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The reply [n]. (Written so that GCC 12 sees no false overlap in its -Wrestrict check.)
std::string inBrackets(long n) {
  std::string out = "[";
  out += std::to_string(n);
  out += "]";
  return out;
}

// What an error reply describes (its text after "Error: "), or nothing when it is no error.
std::optional<std::string> errorDescription(const std::string& reply) {
  const client::Outcome<client::Reply> parsed = client::parseReply(reply);
  const auto* error = parsed ? std::get_if<client::ErrorText>(&*parsed) : nullptr;
  if (!error) return std::nullopt;
  return error->text.substr(std::string_view("Error: ").size());
}

// fixed(x, r, s, b, n): the rows 1 to kFixedRows, as the reply gives them.
std::string fixedRow(int x) {
  static constexpr const char* kQuarters[] = {".0", ".25", ".5", ".75"};
  std::string row = "[";
  row += std::to_string(x) + "," + std::to_string(x / 4) + kQuarters[x % 4] + ",";
  row += json(std::string("s") + std::to_string(x) + "\xC3\xA9") + R"(,"AP8=",null])";
  return row;
}

std::string fixedRows(int count) {
  std::string out = "[";
  for (int x = 1; x <= std::min(count, kFixedRows); ++x) {
    if (x > 1) out += ",";
    out += fixedRow(x);
  }
  return out + "]";
}

class SoakClient {
 public:
  explicit SoakClient(int id) : id_(id), random_(static_cast<unsigned>(id) * 7919u + 1) {}

  // Sends requests until `until`; stops at the first reply that is not what it must be.
  void run(Clock::time_point until) {
    for (long n = 0; n < kMaxRequestsPerClient && Clock::now() < until && wrong_.empty(); ++n) {
      step();
    }
  }

  int id() const { return id_; }
  long requests() const { return requests_; }
  const std::string& wrong() const { return wrong_; }
  const std::vector<std::string>& failureLines() const { return failure_lines_; }
  int scriptRuns() const { return script_runs_; }

  // Every row of this client's, as a read of them all replies.
  std::string ownRows(std::size_t limit = SIZE_MAX) const {
    std::string out = "[";
    std::size_t n = 0;
    for (const auto& [k, v] : rows_) {
      if (n++ == limit) break;
      // Appended piece by piece: GCC 12 sees a false overlap (-Wrestrict) in one long sum.
      out += n > 1 ? ",[" : "[";
      out += std::to_string(k);
      out += ',';
      out += json(v);
      out += ']';
    }
    return out + "]";
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  std::string text() {
    std::string out;
    for (int i = pick(12); i > 0; --i) {
      out += kTextPieces[static_cast<std::size_t>(pick(static_cast<int>(kTextPieces.size())))];
    }
    return out;
  }

  // Sends the request the client library built, as exchange() below does; one that the library
  // refused is a wrong request of the soak's own.
  std::string exchange(const client::Outcome<std::string>& request,
                       const std::vector<std::string>& allowed, bool logged = false) {
    if (request) return exchange(*request, allowed, logged);
    if (wrong_.empty()) {
      wrong_ = "client " + std::to_string(id_) +
               ": a request was refused: " + request.failure().message();
    }
    return "";
  }

  // Sends `request` as it stands and returns its reply once it is one of `allowed`; a failed
  // batch or script (`logged`) also owes a failure line.
  std::string exchange(const std::string& request, const std::vector<std::string>& allowed,
                       bool logged = false, bool multipart = false) {
    const std::string reply =
        multipart ? client_.requestFrames({request, request}) : client_.request(request);
    ++requests_;
    if (std::find(allowed.begin(), allowed.end(), reply) == allowed.end()) {
      wrong_ = "client " + std::to_string(id_) + ": request " + request.substr(0, 160) + " got " +
               reply.substr(0, 300) + ", not " + allowed[0].substr(0, 300);
    }
    if (logged) {
      if (std::optional<std::string> description = errorDescription(reply)) {
        failure_lines_.push_back(*description);
      }
    }
    return reply;
  }

  // A request of `size` bytes, answered or refused whole.
  void oversized(std::size_t size, bool query) {
    if (query) {
      exchange(client::queryRequest("SELECT length(?)", Fetch::first(), {std::string(size, 'x')}),
               {inBrackets(static_cast<long>(size)), kClosed});
    } else {
      exchange(std::string(size, 'x'), {kUnknown});
    }
  }

  void step() {
    // The warm-up begins with the largest requests.
    if (id_ == 0 && requests_ < 2) return oversized(4u << 20, requests_ == 0);
    if (closed_) {
      exchange(client::connectRequest("soak"), {"true"});
      closed_ = false;
      return;
    }
    if (rows_.size() > kMaxOwnRows) {
      const long last = std::next(rows_.begin(), kMaxOwnRows / 2)->first;
      if (exchange(client::queryRequest("DELETE FROM own WHERE client = ? AND k <= ?",
                                        Fetch::none(), {me(), std::to_string(last)}),
                   {"true", kClosed}) == "true") {
        rows_.erase(rows_.begin(), rows_.upper_bound(last));
      }
      return;
    }
    int roll = pick(kTotalWeight);
    for (const Action& action : kActions) {
      if (roll < action.weight) return (this->*action.run)();
      roll -= action.weight;
    }
  }

  void status() { exchange(client::initRequest(), {kAlive}); }

  void close() {
    exchange(client::closeRequest(), {"true"});
    closed_ = true;
  }

  void connect() { exchange(client::connectRequest("soak"), {"true"}); }

  // One row of its own, under every fetch mode.
  void insertOwnRow() {
    static const std::vector<std::pair<Fetch, std::string>> kModes = {{Fetch::none(), "true"},
                                                                      {Fetch::all(), "[]"},
                                                                      {Fetch::first(), "null"},
                                                                      {Fetch::upTo(3), "[]"}};
    const auto& [fetch, success] = kModes[static_cast<std::size_t>(pick(4))];
    const long k = next_key_++;
    const std::string v = text();
    if (exchange(client::queryRequest("INSERT INTO own(client, k, v) VALUES(?, ?, ?)", fetch,
                                      {me(), std::to_string(k), v}),
                 {success, kClosed}) == success) {
      rows_[k] = v;
    }
  }

  void insertOwnBatch() {
    std::vector<client::Values> batch;
    std::map<long, std::string> added;
    for (int i = pick(50); i >= 0; --i) {
      const long k = next_key_++;
      added[k] = text();
      batch.push_back({me(), std::to_string(k), added[k]});
    }
    if (exchange(client::batchRequest("INSERT INTO own(client, k, v) VALUES(?, ?, ?)", batch),
                 {"true", kClosed}, true) == "true") {
      rows_.merge(added);
    }
  }

  // Its rows read back, under every fetch mode.
  void readOwnRows() {
    const std::string sql = "SELECT k, v FROM own WHERE client = ? ORDER BY k";
    const std::size_t n = static_cast<std::size_t>(pick(5));
    const std::string one = ownRows(1);
    const std::string first = rows_.empty() ? "null" : one.substr(1, one.size() - 2);
    const auto query = [&](const Fetch& fetch) { return client::queryRequest(sql, fetch, {me()}); };
    // Fetch fields that no builder writes go as they are: the service's own reading of a
    // count, with white space and sign, past 64 bits, or no count at all.
    const auto raw = [&](const std::string& fetch) {
      return client::Outcome<std::string>("eQuery~" + sql + "~" + fetch + "~" + me());
    };
    const std::vector<std::pair<client::Outcome<std::string>, std::string>> modes = {
        {query(Fetch::all()), ownRows()},
        {query(Fetch::first()), first},
        {query(Fetch::none()), "true"},
        {query(Fetch::upTo(static_cast<std::int64_t>(n))), ownRows(n)},
        {raw(" +" + std::to_string(n) + " "), ownRows(n)},
        {raw("1" + std::string(30, '0')), ownRows()},
        {query(Fetch::upTo(-2)), "[]"},
        {raw("two"), kNotACount},
    };
    const auto& [request, expected] = modes[static_cast<std::size_t>(pick(8))];
    exchange(request, {expected, kClosed});
  }

  // Rows that nobody writes, and every storage class.
  void readFixedRows() {
    static const std::vector<std::pair<Fetch, std::string>> kModes = {
        {Fetch::all(), fixedRows(kFixedRows)},
        {Fetch::first(), fixedRow(1)},
        {Fetch::upTo(5), fixedRows(5)},
        {Fetch::upTo(0), "[]"},
        {Fetch::none(), "true"}};
    const auto& [fetch, expected] = kModes[static_cast<std::size_t>(pick(5))];
    exchange(client::queryRequest("SELECT x, r, s, b, n FROM fixed ORDER BY x", fetch, {}),
             {expected, kClosed});
  }

  void readExtremeValues() {
    exchange(
        "eQuery~SELECT 9223372036854775807, -9223372036854775807 - 1, 0.1, 1e300, 1e999, "
        "-1e999, CAST(x'ff' AS TEXT), x'00ff', NULL~1~",
        {"[9223372036854775807,-9223372036854775808,0.1,1e+300,Infinity,-Infinity,"
         "\"\xEF\xBF\xBD\",\"AP8=\",null]",
         kClosed});
  }

  void runOwnScript() {
    if (exchange(client::scriptRequest("run" + me() + ".sql"), {"true", kClosed}, true) == "true") {
      ++script_runs_;
    }
  }

  void runFailingScript() {
    exchange(client::scriptRequest("fail.sql"), {R"("Error: no such table: nosuch")", kClosed},
             true);
  }

  void runMissingScript() {
    exchange(client::scriptRequest("missing" + me() + ".sql"),
             {R"("Error: cannot read the script file \"missing)" + me() +
              R"(.sql\": No such file or directory")"},
             true);
  }

  // Fails at its second row, or its first; leaves pending what nobody reads.
  void failBatch() {
    exchange(client::batchRequest("INSERT INTO junk(a) VALUES(?)", {{"x" + me()}, {"x" + me()}}),
             {R"("Error: UNIQUE constraint failed: junk.a")", kClosed}, true);
  }

  void sendUnknownCommand() {
    exchange(
        kUnknownCommands[static_cast<std::size_t>(pick(static_cast<int>(kUnknownCommands.size())))],
        {kUnknown});
  }

  void sendMissingField() {
    const auto& [request, reply] =
        kMissingFields[static_cast<std::size_t>(pick(static_cast<int>(kMissingFields.size())))];
    exchange(request, {reply});
  }

  void sendIllFormedUtf8() {
    exchange(
        kIllFormedUtf8[static_cast<std::size_t>(pick(static_cast<int>(kIllFormedUtf8.size())))],
        {kNotUtf8});
  }

  void sendMultipart() { exchange(pick(2) ? "init" : "Close", {kMultipart}, false, true); }

  void sendLarge() {
    // From one client only, so that the most memory they take at once is the same before and
    // after the warm-up.
    if (id_ == 0) {
      oversized((1u << 20) * static_cast<std::size_t>(1 + pick(4)), pick(2));
    } else {
      exchange(client::initRequest(), {kAlive});
    }
  }

  void sendFailingStatement() {
    static const std::vector<std::pair<std::string, std::string>> kRefused = {
        {"eQuery~SELECT * FROM nosuch~all~", R"("Error: no such table: nosuch")"},
        {"eQuery~SELECT 1; SELECT 2~all~",
         R"("Error: the SQL text holds more than one statement")"},
        {"eQuery~SELECT ?~all~a,b", R"("Error: 2 values given for 1 placeholder")"},
        {"eQuery~SELEC 1~all~", R"("Error: near \"SELEC\": syntax error")"}};
    const auto& [request, reply] = kRefused[static_cast<std::size_t>(pick(4))];
    exchange(request, {reply, kClosed});
  }

  // A client's own transaction, which ends with its request.
  void beginOwnTransaction() {
    exchange(client::queryRequest("BEGIN", Fetch::none(), {}),
             {"true", R"("Error: cannot start a transaction within a transaction")", kClosed});
  }

  std::string me() const { return std::to_string(id_); }

  // What a step does, and how often: an action of weight w is taken w times in kTotalWeight.
  struct Action {
    int weight;
    void (SoakClient::*run)();
  };
  static constexpr Action kActions[] = {
      {1, &SoakClient::status},
      {1, &SoakClient::close},
      {1, &SoakClient::connect},
      {3, &SoakClient::insertOwnRow},
      {2, &SoakClient::insertOwnBatch},
      {3, &SoakClient::readOwnRows},
      {1, &SoakClient::readFixedRows},
      {1, &SoakClient::readExtremeValues},
      {1, &SoakClient::runOwnScript},
      {1, &SoakClient::runFailingScript},
      {1, &SoakClient::runMissingScript},
      {1, &SoakClient::failBatch},
      {1, &SoakClient::sendUnknownCommand},
      {1, &SoakClient::sendMissingField},
      {1, &SoakClient::sendIllFormedUtf8},
      {1, &SoakClient::sendMultipart},
      {1, &SoakClient::sendLarge},
      {1, &SoakClient::sendFailingStatement},
      {1, &SoakClient::beginOwnTransaction},
  };
  static constexpr int kTotalWeight = [] {
    int total = 0;
    for (const Action& action : kActions) total += action.weight;
    return total;
  }();

  const int id_;
  std::mt19937 random_;
  PortClient client_;
  bool closed_ = false;
  long next_key_ = 1;
  long requests_ = 0;
  int script_runs_ = 0;
  std::string wrong_;
  std::vector<std::string> failure_lines_;
  std::map<long, std::string> rows_;  // what this client has committed, by key
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

TEST(SoakTest, ManyClientsGetTheirRepliesAndLoseNothing) {
  ScratchDirectory directory;
  std::ofstream("fail.sql") << "SELECT 1;\nINSERT INTO nosuch VALUES(1);\n";
  for (int c = 0; c < kClients; ++c) {
    std::ofstream("run" + std::to_string(c) + ".sql")
        << "INSERT INTO runs(client) VALUES(" << c << ");\nSELECT * FROM fixed;\n";
  }
  ServiceProcess service(directory.path());
  {
    PortClient setup;
    ASSERT_EQ("true", setup.request(client::connectRequest("soak").value()));
    for (const char* sql : {"CREATE TABLE own(client INTEGER, k INTEGER, v TEXT, "
                            "PRIMARY KEY(client, k))",
                            "CREATE TABLE fixed(x INTEGER, r REAL, s TEXT, b BLOB, n)",
                            "CREATE TABLE junk(a UNIQUE)", "CREATE TABLE runs(client INTEGER)"}) {
      ASSERT_EQ("true", setup.request(client::queryRequest(sql, Fetch::none(), {}).value()));
    }
    std::vector<client::Values> rows;
    for (int x = 1; x <= kFixedRows; ++x) {
      std::string s = "s";  // built in steps, as in inBrackets()
      s += std::to_string(x);
      s += "\xC3\xA9";
      rows.push_back({std::to_string(x), std::to_string(x), s});
    }
    ASSERT_EQ("true",
              setup.request(client::batchRequest(
                                "INSERT INTO fixed VALUES(?, ? / 4.0, ?, x'00ff', NULL)", rows)
                                .value()));
  }

  std::vector<std::unique_ptr<SoakClient>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<SoakClient>(c));
  const auto start = Clock::now();
  const auto warmed = start + std::chrono::seconds(soak_seconds) / 4;
  const auto end = start + std::chrono::seconds(soak_seconds);
  long warm_kilobytes = 0;
  long end_kilobytes = 0;
  // The memory is read with every client waiting, so no request is half-served.
  std::barrier pause(kClients + 1);
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&, c = client.get()] {
      c->run(warmed);
      pause.arrive_and_wait();
      pause.arrive_and_wait();
      c->run(end);
      pause.arrive_and_wait();
    });
  }
  pause.arrive_and_wait();
  warm_kilobytes = service.residentKilobytes();
  pause.arrive_and_wait();
  pause.arrive_and_wait();
  end_kilobytes = service.residentKilobytes();
  for (std::thread& thread : threads) thread.join();

  long requests = 0;
  std::vector<std::string> expected_lines;
  for (const auto& client : clients) {
    EXPECT_EQ("", client->wrong());
    requests += client->requests();
    expected_lines.insert(expected_lines.end(), client->failureLines().begin(),
                          client->failureLines().end());
  }
  std::printf(
      "soak: %d clients, %ld requests in %d s; resident memory %ld kB after the warm-up, "
      "%ld kB at the end\n",
      kClients, requests, soak_seconds, warm_kilobytes, end_kilobytes);

  // Everything that was committed is there, and nothing else.
  PortClient check;
  ASSERT_EQ("true", check.request(client::connectRequest("soak").value()));
  for (const auto& soaker : clients) {
    const std::string me = std::to_string(soaker->id());
    EXPECT_EQ(soaker->ownRows(),
              check.request(client::queryRequest("SELECT k, v FROM own WHERE client = ? ORDER BY k",
                                                 Fetch::all(), {me})
                                .value()))
        << "client " << me;
    EXPECT_EQ(inBrackets(soaker->scriptRuns()),
              check.request(client::queryRequest("SELECT count(*) FROM runs WHERE client = ?",
                                                 Fetch::first(), {me})
                                .value()))
        << "client " << me;
  }
  EXPECT_EQ(R"([["ok"]])", check.request("eQuery~PRAGMA integrity_check~all~"));

  std::vector<std::string> written = lines(service.standardOutput());
  std::sort(written.begin(), written.end());
  std::sort(expected_lines.begin(), expected_lines.end());
  EXPECT_EQ(expected_lines.size(), written.size());
  EXPECT_TRUE(expected_lines == written) << "the failure lines differ from the failed requests";

  ASSERT_GT(warm_kilobytes, 0);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory back to catch its use, so memory says nothing here.
  std::printf("soak: the memory bound is checked in the build without sanitizers\n");
#else
  EXPECT_LE(end_kilobytes * 10, warm_kilobytes * 11)
      << "resident memory grew from " << warm_kilobytes << " kB to " << end_kilobytes << " kB";
#endif
}

}  // namespace
}  // namespace velmora::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument.starts_with("--seconds=")) {
      velmora::test::soak_seconds = std::atoi(argv[i] + 10);
    }
    if (!argument.starts_with("--seconds=") || velmora::test::soak_seconds < 4) {
      std::fprintf(stderr, "usage: %s [--seconds=N, at least 4] [GoogleTest flags]\n", argv[0]);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
