// Arbitrary bytes as requests, through the service's own dispatch and reply encoding, to the real
// operations on real database files in a confined directory (fuzz/sandbox.h).
//
// The target works in a sandbox directory of its own: give libFuzzer absolute paths.
//
// An input is a sequence of requests separated by the byte 0xFF, which no UTF-8 text holds, so
// a request may still be any other ill-formed UTF-8. Each input starts from the same files
// (app.db with a few tables, the script setup.sql, an empty directory data/) and a fresh service
// already connected to app.db, so that every report replays from its input alone.
//
// What must hold for every request: the reply is valid UTF-8 and one of the protocol's reply
// forms as the client library reads them, the form its Result gives, and an error reply is one
// line; a failed batch or script writes its description as one failure line, and nothing else
// writes one; after a statement operation, Connect or Close that succeeds, no write transaction
// holds app.db.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/sqlite_handle.h"
#include "fuzz/sandbox.h"
#include "protocol/utf8.h"
#include "service/reply_writer.h"
#include "service/service.h"
#include "velmora/reply.h"

namespace velmora::fuzz {
namespace {

constexpr char kSeparator = '\xFF';
// A reply larger than this fails as memory running out would: it exercises that path, and keeps
// a long result from reaching the fuzzer's memory limit.
constexpr std::size_t kMaxReply = 1 << 20;

const std::vector<std::string> kFixtureRequests = {
    "Connect~app",
    "eQuery~CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT, age INTEGER)~~",
    "eQuery~INSERT INTO users VALUES(7, 'Ann', 42)~~",
    "eQuery~CREATE TABLE t(a, b)~~",
    "mQuery~INSERT INTO t(a, b) VALUES(?, ?)~1,x/^/2,y/^/3,z",
    "eQuery~CREATE TABLE u(a UNIQUE)~~",
    "eQuery~CREATE TABLE v(x)~~",
    "eQuery~INSERT INTO v VALUES(-9223372036854775808), (1e300), (-0.0), ('caf\xC3\xA9'), "
    "(CAST(x'ff41' AS TEXT)), (x'00ff'), (NULL)~~",
    "Close",
};
constexpr std::string_view kScript =
    "CREATE TABLE IF NOT EXISTS s(x);\r\nINSERT INTO s VALUES(1);\r-- done\n";

std::string fixture_database;  // the bytes of app.db as kFixtureRequests leave it

[[noreturn]] void fail(std::string_view what, std::string_view request, std::string_view reply) {
  std::fprintf(stderr, "%.*s\nrequest: %.*s\nreply: %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(request.size()), request.data(),
               static_cast<int>(reply.size()), reply.data());
  std::abort();
}

// Forwards rows to the reply, and fails as memory running out would once the reply is too long.
class CappedReply final : public RowSink {
 public:
  explicit CappedReply(ReplyWriter& writer) : writer_(writer) {}
  void beginRows() override { writer_.beginRows(); }
  void endRows() override { writer_.endRows(); }
  void beginRow() override { writer_.beginRow(); }
  void value(const Value& value) override {
    writer_.value(value);
    if (writer_.view().size() > kMaxReply) throw std::bad_alloc();
  }
  void endRow() override { writer_.endRow(); }

 private:
  ReplyWriter& writer_;
};

void checkShape(const Result& result, std::string_view request, std::string_view reply) {
  const client::Outcome<client::Reply> parsed = client::parseReply(reply);
  if (!parsed) fail(parsed.failure().message(), request, reply);
  switch (result.kind()) {
    case Result::Kind::kSuccess:
      if (reply != "true") fail("a success is not true", request, reply);
      return;
    case Result::Kind::kNoRow:
      if (reply != "null") fail("no row is not null", request, reply);
      return;
    case Result::Kind::kText: {
      if (!result.isError()) {
        if (!std::holds_alternative<client::Text>(*parsed)) {
          fail("a text is not a plain text", request, reply);
        }
        return;
      }
      const auto* error = std::get_if<client::ErrorText>(&*parsed);
      if (!error) fail("an error does not begin with Error: ", request, reply);
      if (error->text.find_first_of("\r\n") != std::string::npos) {
        fail("an error is more than one line", request, reply);
      }
      return;
    }
    case Result::Kind::kRow:
      // A list holding anything but column values is no Row to the client library.
      if (!std::holds_alternative<client::Row>(*parsed)) fail("a row is not a row", request, reply);
      return;
    case Result::Kind::kRows: {
      const auto* rows = std::get_if<client::Rows>(&*parsed);
      if (!rows) fail("rows are not a list of rows", request, reply);
      for (const client::Row& row : *rows) {
        if (row.size() != rows->front().size()) fail("rows differ in length", request, reply);
      }
      return;
    }
  }
}

// Whether the request reached a batch or script operation: only those write failure lines.
bool reachesLoggedOperation(std::string_view request) {
  if (!protocol::isValidUtf8(request)) return false;
  const std::size_t tildes =
      static_cast<std::size_t>(std::count(request.begin(), request.end(), '~'));
  return (request.starts_with("mQuery~") && tildes >= 2) || request.starts_with("sQuery~");
}

// A client that asked to keep its locks after every commit may do so.
bool keepsLocks(std::string_view request) {
  std::string lower(request);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("locking_mode") != std::string::npos;
}

// True when a connection of another client could start writing to app.db now.
bool appDatabaseIsFree() {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2("app.db", &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) return true;  // gone or unreadable: nothing holds it
  const int begin = sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (begin == SQLITE_OK) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  return begin != SQLITE_BUSY && begin != SQLITE_LOCKED;
}

bool endsInCommitOrClose(std::string_view request) {
  if (request == "Close") return true;
  for (const std::string_view keyword : {"Connect~", "eQuery~", "mQuery~", "sQuery~"}) {
    if (request.starts_with(keyword)) return true;
  }
  return false;
}

class Session {
 public:
  Session() : service_([this](std::string_view line) { lines_.emplace_back(line); }) {}

  void serve(std::string_view request) {
    lines_.clear();
    startRequest();
    writer_.clear();
    CappedReply sink(writer_);
    const Result result = service_.handle(request, sink);
    writer_.finish(result);
    const std::string_view reply = writer_.view();
    checkShape(result, request, reply);

    const bool logged = result.isError() && reachesLoggedOperation(request);
    if (lines_.size() != (logged ? 1u : 0u)) fail("wrong number of failure lines", request, reply);
    if (logged && lines_[0] != result.description()) {
      fail("the failure line is not the error's description", request, lines_[0]);
    }
    keeps_locks_ = keeps_locks_ || keepsLocks(request);
    if (!result.isError() && endsInCommitOrClose(request) && !keeps_locks_ &&
        !appDatabaseIsFree()) {
      fail("a write transaction outlived a successful request", request, reply);
    }
  }

 private:
  std::vector<std::string> lines_;
  Service service_;
  ReplyWriter writer_;
  bool keeps_locks_ = false;
};

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const char* path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void resetFiles(const std::filesystem::path& sandbox) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
  writeFile("app.db", fixture_database);
  writeFile("setup.sql", kScript);
  std::filesystem::create_directory("data", ignored);
}

const std::filesystem::path* sandbox = nullptr;

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace velmora::fuzz;
  sandbox = &enterSandbox();
  resetFiles(*sandbox);
  Session session;
  for (const std::string& request : kFixtureRequests) session.serve(request);
  fixture_database = readFile("app.db");
  if (fixture_database.empty()) fail("the fixture database was not made", "", "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::fuzz;
  resetFiles(*sandbox);
  Session session;
  session.serve("Connect~app");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const std::size_t end = input.find(kSeparator);
    session.serve(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return 0;
}
