// The real executable, on the service's own port.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "tests/harness.h"

namespace velmora::test {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The service started in `directory`, its standard output and error going to files there.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::filesystem::path& directory)
      : stdout_(directory / "stdout.txt"), stderr_(directory / "stderr.txt") {
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (chdir(directory.c_str()) != 0) _exit(126);
      const int out = open(stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
      execl(VELMORA_BINARY, VELMORA_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ServiceProcess() {
    if (!status_) {
      kill(pid_, SIGTERM);
      if (!waitExit(std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        waitExit(std::chrono::seconds(10));
      }
    }
  }

  // The exit status, once the process has ended within `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      } else if (std::chrono::steady_clock::now() > deadline) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return status_;
  }

  std::string standardOutput() const { return readFile(stdout_); }
  std::string standardError() const { return readFile(stderr_); }

 private:
  std::filesystem::path stdout_;
  std::filesystem::path stderr_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A client on the service's port. A request that gets no reply within the time limit returns
// "<no reply>" and leaves the client unusable.
class Client {
 public:
  Client() : socket_(context_, zmq::socket_type::req) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::rcvtimeo, 20000);
    socket_.connect("tcp://127.0.0.1:3000");
  }
  std::string request(std::string_view text) {
    socket_.send(zmq::buffer(text));
    zmq::message_t reply;
    if (!socket_.recv(reply)) return "<no reply>";
    return reply.to_string();
  }

 private:
  zmq::context_t context_;
  zmq::socket_t socket_;
};

TEST(BlackBoxTest, AnswersInitOnPort3000) {
  ScratchDirectory directory;
  ServiceProcess service(directory.path());
  Client client;
  EXPECT_EQ(R"("Velmora Running")", client.request("init"));
  EXPECT_EQ("true", client.request("Connect~app"));
  EXPECT_EQ("[[1]]", client.request("eQuery~SELECT 1~all~"));
  EXPECT_TRUE(std::filesystem::exists(directory.path() / "app.db"));
  EXPECT_EQ("", service.standardOutput());
}

TEST(BlackBoxTest, ASecondInstanceOnTheTakenPortExitsWithTheReason) {
  ScratchDirectory first_directory;
  ServiceProcess first(first_directory.path());
  Client client;
  ASSERT_EQ(R"("Velmora Running")", client.request("init"));

  ScratchDirectory second_directory;
  ServiceProcess second(second_directory.path());
  const std::optional<int> status = second.waitExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the second instance is still running";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_NE(0, WEXITSTATUS(*status));
  EXPECT_NE(std::string::npos, second.standardError().find("cannot bind tcp://*:3000"))
      << second.standardError();
  EXPECT_EQ("", second.standardOutput());
  EXPECT_EQ(R"("Velmora Running")", client.request("init"));
}

TEST(BlackBoxTest, FailedBatchesAndScriptsWriteOneLineEachToStandardOutput) {
  ScratchDirectory directory;
  ServiceProcess service(directory.path());
  Client client;
  ASSERT_EQ("true", client.request("Connect~app"));
  ASSERT_EQ("true", client.request("eQuery~CREATE TABLE u(a UNIQUE)~~"));
  EXPECT_EQ(R"("Error: UNIQUE constraint failed: u.a")",
            client.request("mQuery~INSERT INTO u(a) VALUES(?)~1/^/1"));
  EXPECT_EQ(R"("Error: no such table: nosuch")", client.request("eQuery~SELECT * FROM nosuch~~"));
  EXPECT_EQ(R"("Error: cannot read the script file \"missing.sql\": No such file or directory")",
            client.request("sQuery~missing.sql"));
  // SQLite quotes the offending token, line break and all; the line stays one line.
  EXPECT_EQ(R"("Error: near \"'x y'\": syntax error")",
            client.request("mQuery~INSERT INTO u(a) VALUES(1) 'x\ny'~"));
  EXPECT_EQ("true", client.request("mQuery~INSERT INTO u(a) VALUES(?)~2/^/3"));
  // Read while the service still runs: each line must have been flushed at once.
  EXPECT_EQ(
      "UNIQUE constraint failed: u.a\n"
      "cannot read the script file \"missing.sql\": No such file or directory\n"
      "near \"'x y'\": syntax error\n",
      service.standardOutput());
}

}  // namespace
}  // namespace velmora::test
