// Runs the whole service in-process, on a private endpoint, inside a fresh working directory.
#ifndef VELMORA_TESTS_HARNESS_H_
#define VELMORA_TESTS_HARNESS_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "service/service.h"
#include "velmora/client.h"

namespace velmora::test {

// A fresh directory made the working directory for the object's lifetime, then removed.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

class ServiceHarness {
 public:
  ServiceHarness();
  ~ServiceHarness();

  // Sends `text` as one frame and returns the reply's text.
  std::string request(std::string_view text);
  // Sends one message of several frames and returns the reply's text.
  std::string requestFrames(const std::vector<std::string>& frames);
  // A client of the service, which waits for its replies without a time limit.
  client::Client& client() { return api_; }
  // Where further clients of the test's own connect, on context().
  zmq::context_t& context() { return context_; }
  const std::string& endpoint() const { return endpoint_; }
  // Every failure line the service has logged so far.
  std::vector<std::string> failureLines();
  const std::filesystem::path& directory() const { return scratch_.path(); }

 private:
  ScratchDirectory scratch_;
  std::mutex mutex_;
  std::vector<std::string> failures_;
  Service service_;
  zmq::context_t context_;
  zmq::socket_t server_;
  std::string endpoint_;
  zmq::socket_t frames_;
  client::Client api_;
  std::thread loop_;
};

// Whether the other program of runWithSqlite may write, and create the file.
enum class Access { kRead, kWrite };

// Runs `sql` on the database file at `path` as another program would, through a connection of
// its own that never waits for a lock, and renders its rows as "a|b;c|d" (NULL as "NULL"), or
// "Error: ..." when it fails; a statement without rows gives "".
std::string runWithSqlite(const std::filesystem::path& path, const std::string& sql,
                          Access access = Access::kRead);

// Writes `bytes` to the file at `path`, replacing it.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// A test with a running service of its own; Request() sends one request and returns the reply.
class ServiceTest : public ::testing::Test {
 protected:
  std::string Request(std::string_view text) { return service_.request(text); }
  // What another program reading app.db sees: only what has been committed.
  std::string Committed(const std::string& sql) {
    return runWithSqlite(service_.directory() / "app.db", sql);
  }
  // Sends each request in turn and expects its reply.
  void ExpectReplies(const std::vector<std::pair<std::string, std::string>>& exchanges);

  ServiceHarness service_;
};

}  // namespace velmora::test

#endif  // VELMORA_TESTS_HARNESS_H_
