/*
 * Runs executables as child processes with their output in files, and talks to the service over
 * ZeroMQ. ChildProcess forks, learns through a pipe whether the start failed, and stores the wait
 * status once the process is reaped; its later calls check that status before they signal or wait.
 * runProgram instead blocks until its program ends, and reuses the same prog-*.txt names in the
 * working directory, so two calls there must not overlap. PortClient keeps the library's client
 * apart from a lazily made raw socket, whose sends and receives must alternate.
 */
#include "tests/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/harness.h"

extern char** environ;

namespace velmora::test {
namespace {

// A command named without a directory, found on PATH; execvp would search for it after the fork.
std::string onPath(const std::string& command) {
  const char* path = std::getenv("PATH");
  if (command.find('/') != std::string::npos || !path) return command;
  std::istringstream directories(path);
  // The first match in PATH order wins. With no match the bare name goes back, and the later exec
  // reports the failure.
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = directory + "/" + command;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return command;
}

// Only the first word is looked up, because execv does not search PATH. A wrapper of "valgrind -q"
// gives three words: valgrind's full path, "-q" and the executable; without a wrapper the
// executable is the first word itself.
std::vector<std::string> commandLine() {
  std::vector<std::string> words;
  if (const char* wrapper = std::getenv(kWrapperVariable)) {
    std::istringstream in(wrapper);
    for (std::string word; in >> word;) words.push_back(word);
  }
  words.emplace_back(VELMORA_BINARY);
  words[0] = onPath(words[0]);
  return words;
}

}  // namespace

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ProgramRun runProgram(const std::vector<std::string>& command, std::string_view input,
                      const std::vector<std::string>& environment) {
  writeFile("prog-stdin.txt", input);
  // The argument array points into these copies, so they must neither change nor go away before
  // the spawn.
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment;
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  // The caller's variables stand before the inherited ones, so a lookup that stops at the first
  // match finds the caller's value for a repeated name.
  for (char** variable = environ; *variable; ++variable) envp.push_back(*variable);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "prog-stdin.txt", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "prog-stdout.txt", O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "prog-stderr.txt", O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  // posix_spawn returns the error number rather than setting errno, and does not search PATH, so
  // the first word must be a path.
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun run;
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(error);
    return run;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by SIGKILL (9) gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = readFile("prog-stdout.txt");
  run.err = readFile("prog-stderr.txt");
  return run;
}

bool waitForWriteLock(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  bool locked = false;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    // 6000 attempts with 10 ms between them make up the minute.
    for (int attempt = 0; attempt < 6000 && !locked; ++attempt) {
      // BEGIN IMMEDIATE asks for the write lock at once, so SQLITE_BUSY means that another
      // connection is in the way. A plain BEGIN would put off locking and show nothing.
      const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      locked = rc == SQLITE_BUSY;
      // The probe got the lock itself and must give it back, or it would block the writer it is
      // waiting for.
      if (rc == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  sqlite3_close(db);
  return locked;
}

ServiceProcess::ServiceProcess(const std::filesystem::path& directory, Preparation prepare)
    : ChildProcess(directory, commandLine(), "", true, prepare) {}

ChildProcess::ChildProcess(const std::filesystem::path& directory, std::vector<std::string> words,
                           const std::string& name, bool run_there, Preparation prepare)
    : stdout_(directory / (name + "stdout.txt")), stderr_(directory / (name + "stderr.txt")) {
  // Built before the fork, since allocating memory in the child of a threaded process could
  // deadlock.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Closed by a successful exec; a failure before it sends its errno through.
  int report[2];
  // When this fails pid_ stays -1, which makes waitExit, killNow and the destructor do nothing.
  if (pipe2(report, O_CLOEXEC) != 0) {
    start_error_ = errno;
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    close(report[0]);
    int error = 0;
    if (run_there && chdir(directory.c_str()) != 0) error = errno;
    if (!error && prepare) error = prepare();
    const int out = error ? -1 : open(stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = error ? -1 : open(stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!error && (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)) error = errno;
    if (!error) {
      execv(argv[0], argv.data());
      error = errno;
    }
    (void)!write(report[1], &error, sizeof error);
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  // The parent's copy of the write end has to go first: while it is open, the read below would
  // never see end of file after a successful exec.
  close(report[1]);
  if (pid_ < 0) {
    start_error_ = errno;
  } else {
    int error = 0;
    ssize_t n;
    while ((n = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    // End of file (0 bytes) means the exec succeeded; a whole int is the child's errno, and that
    // child is about to exit, so it is reaped here.
    if (n == sizeof error) {
      start_error_ = error;
      waitExit(std::chrono::seconds(10));
    }
  }
  close(report[0]);
}

ChildProcess::~ChildProcess() {
  // Once reaped, the process id may belong to another process, so it must not be signalled.
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGTERM);
  // A memory checker reports when the process ends, which takes a while.
  if (!waitExit(std::chrono::seconds(60))) killNow();
}

// Polls every 10 ms and looks at least once, even with a zero timeout. The stored value is
// waitpid's raw status, to be read with WIFEXITED and WEXITSTATUS; on Linux exit code 3 is 768.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_ && pid_ > 0) {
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

void ChildProcess::killNow() {
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Needs no time limit of its own, as SIGKILL cannot be caught or ignored.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

std::string ChildProcess::standardOutput() const { return readFile(stdout_); }
std::string ChildProcess::standardError() const { return readFile(stderr_); }

PortClient::PortClient(std::chrono::milliseconds timeout)
    : timeout_(timeout),
      // Tests start the service and talk to it at once: a client may come before its bind.
      api_(context_, {.endpoint = std::string(client::kDefaultEndpoint),
                      .timeout = timeout,
                      .wait_for_service = true}) {}

std::string PortClient::request(std::string_view text) {
  client::Outcome<std::string> reply = api_.send(text);
  if (reply) return std::move(*reply);
  if (reply.failure().kind() == client::Failure::Kind::kTimeout) return "<no reply>";
  return "<" + reply.failure().message() + ">";
}

zmq::socket_t& PortClient::rawSocket() {
  if (!raw_) {
    raw_.emplace(context_, zmq::socket_type::req);
    // Without this, closing the context could wait for messages that were never delivered.
    raw_->set(zmq::sockopt::linger, 0);
    raw_->set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout_.count()));
    raw_->connect(std::string(client::kDefaultEndpoint));
  }
  return *raw_;
}

std::string PortClient::requestFrames(const std::vector<std::string>& frames) {
  zmq::socket_t& socket = rawSocket();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Every frame but the last carries sndmore: three frames go out as more, more, none, and
    // arrive as one message.
    const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
    socket.send(zmq::buffer(frames[i]), flags);
  }
  zmq::message_t reply;
  if (!socket.recv(reply)) return "<no reply>";
  if (reply.more()) return "<a reply of several frames>";
  return reply.to_string();
}

void PortClient::send(std::string_view text) { rawSocket().send(zmq::buffer(text)); }

std::optional<std::string> PortClient::receive(std::chrono::milliseconds wait) {
  // No raw socket yet means nothing was sent, so no reply can come.
  if (!raw_) return std::nullopt;
  zmq::pollitem_t item{raw_->handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, wait) == 0) return std::nullopt;
  zmq::message_t reply;
  if (!raw_->recv(reply)) return std::nullopt;
  return reply.to_string();
}

int freeLoopbackPort() {
  // Below 32768, where Linux's ephemeral range starts by default, and above the ports that
  // services on a developer's machine tend to use.
  constexpr int kFirst = 20000;
  constexpr int kCount = 12000;
  // Process id 100 starts at offset 791900 % 12000 = 11900, port 31900; after port 31999 the
  // search wraps round to 20000.
  static std::atomic<int> next{static_cast<int>(getpid() * 7919 % kCount)};
  for (int tries = 0; tries < kCount; ++tries) {
    // The atomic step gives threads different candidates, and keeps a port just returned from
    // being offered again until the range wraps.
    const int port = kFirst + next.fetch_add(1) % kCount;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The bind is only a test: closing the socket releases the port, so nothing reserves it for
    // the caller.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace velmora::test
