/*
 * Builds the surroundings of a service test: a temporary working directory, the service's loop on
 * a thread of its own, and two clients of it in the same process. A request goes through a socket
 * to that loop and its reply comes back to the calling thread, while failure lines cross threads
 * under a mutex. Separate helpers write files and open databases directly, so a test can compare
 * replies with what is on disk.
 */
#include "tests/harness.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "service/loop.h"

namespace velmora::test {

ScratchDirectory::ScratchDirectory() : previous_(std::filesystem::current_path()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so the pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  std::filesystem::current_path(path_);
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // The working directory is restored before the removal, and both calls take an error code
  // because a destructor must not throw.
  std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(path_, ignored);
}

namespace {
std::string uniqueEndpoint() {
  static std::atomic<int> next{0};
  return "inproc://velmora-test-" + std::to_string(next++);
}
}  // namespace

ServiceHarness::ServiceHarness()
    : service_([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        failures_.emplace_back(line);
      }),
      server_(context_, zmq::socket_type::rep),
      endpoint_(uniqueEndpoint()),
      frames_(context_, zmq::socket_type::req),
      api_(context_, {.endpoint = endpoint_, .timeout = std::chrono::milliseconds(0)}) {
  server_.bind(endpoint_);
  frames_.connect(endpoint_);
  frames_.set(zmq::sockopt::linger, 0);
  // The thread starts last, when the endpoint is bound and each member the loop uses exists.
  loop_ = std::thread([this] { runLoop(server_, service_); });
}

ServiceHarness::~ServiceHarness() {
  context_.shutdown();  // the loop's blocked receive ends with ETERM and the loop returns
  // The join must come before the members are destroyed, since the loop still uses the socket and
  // the service until it returns.
  loop_.join();
}

std::string ServiceHarness::request(std::string_view text) {
  auto reply = api_.send(text);
  if (!reply) throw std::runtime_error(reply.failure().message());
  return std::move(*reply);
}

std::string ServiceHarness::requestFrames(const std::vector<std::string>& frames) {
  // An empty list sends nothing, and the receive below then throws, as a REQ socket must send
  // first.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
    frames_.send(zmq::buffer(frames[i]), flags);
  }
  zmq::message_t reply;
  (void)frames_.recv(reply);
  if (reply.more()) throw std::runtime_error("the reply has more than one frame");
  return reply.to_string();
}

std::vector<std::string> ServiceHarness::failureLines() {
  std::lock_guard lock(mutex_);
  return failures_;
}

std::string runWithSqlite(const std::filesystem::path& path, const std::string& sql,
                          Access access) {
  sqlite3* db = nullptr;
  const int flags =
      access == Access::kRead ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before the close, which even a failed
    // open needs.
    std::string error = std::string("Error: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    return error;
  }
  std::string rows;
  const auto collect = [](void* out, int columns, char** values, char**) {
    auto& text = *static_cast<std::string*>(out);
    // Rows (1, NULL) and (2, x) become "1|NULL;2|x".
    if (!text.empty()) text += ';';
    for (int i = 0; i < columns; ++i) {
      if (i > 0) text += '|';
      text += values[i] ? values[i] : "NULL";
    }
    return 0;
  };
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), collect, &rows, &message) != SQLITE_OK) {
    // The error replaces rows gathered from earlier statements.
    rows = std::string("Error: ") + (message ? message : "");
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return rows;
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

void ServiceTest::ExpectReplies(const std::vector<std::pair<std::string, std::string>>& exchanges) {
  for (const auto& [request, reply] : exchanges) {
    EXPECT_EQ(reply, Request(request)) << "request: " << ::testing::PrintToString(request);
  }
}

}  // namespace velmora::test
