// The real executable as a process of its own, and clients that talk to it on port 3000.
#ifndef VELMORA_TESTS_SERVICE_PROCESS_H_
#define VELMORA_TESTS_SERVICE_PROCESS_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "tests/proc_status.h"
#include "velmora/client.h"

namespace velmora::test {

// The test program's environment variable that names a command to start the service under: its
// words, split at spaces, come before the executable's path (VELMORA_SERVICE_WRAPPER="valgrind
// -q"). The service itself reads no environment.
inline constexpr const char* kWrapperVariable = "VELMORA_SERVICE_WRAPPER";

// A program run as a process of its own, its standard output and error going to files in
// `directory`: NAMEstdout.txt and NAMEstderr.txt.
class ChildProcess {
 public:
  // Runs in the new process before the program starts (after it changed to the directory, for
  // one that runs there). It may make only system calls, since the test that forks is threaded.
  // It returns 0, or the errno that stops the start.
  using Preparation = int (*)();

  // `command` is the program's path and its arguments; `run_there`, whether the program runs in
  // `directory` or in the test's working directory.
  ChildProcess(const std::filesystem::path& directory, std::vector<std::string> command,
               const std::string& name, bool run_there, Preparation prepare = nullptr);
  // Ends the process with SIGTERM (SIGKILL when that is not enough) unless it has ended.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // 0 once the program runs; otherwise the errno of the failed preparation or start.
  int startError() const { return start_error_; }
  pid_t pid() const { return pid_; }

  // The exit status, once the process has ended within `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // Sends SIGKILL and waits until the process is gone.
  void killNow();

  std::string standardOutput() const;
  std::string standardError() const;

 private:
  std::filesystem::path stdout_;
  std::filesystem::path stderr_;
  pid_t pid_ = -1;
  int start_error_ = 0;
  std::optional<int> status_;
};

// Whether this build has AddressSanitizer, whose shadow memory needs far more address space
// than any limit a test sets.
inline constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// A preparation that limits the process's address space to `kBytes`, as `prlimit --as` would.
template <rlim_t kBytes>
int limitAddressSpace() {
  const struct rlimit limit = {kBytes, kBytes};
  return setrlimit(RLIMIT_AS, &limit) == 0 ? 0 : errno;
}

// The service started in `directory`, as the real executable runs: in that directory.
class ServiceProcess : public ChildProcess {
 public:
  explicit ServiceProcess(const std::filesystem::path& directory, Preparation prepare = nullptr);

  // The service's resident memory, now and at its highest so far, in kilobytes.
  long residentKilobytes() const { return statusKilobytes(pid(), "VmRSS").value_or(-1); }
  long peakResidentKilobytes() const { return statusKilobytes(pid(), "VmHWM").value_or(-1); }
};

// A client on the service's port. request() goes through the client library; a request that
// gets no reply within the timeout returns "<no reply>" (any other failure "<" and its
// message ">"), and the next request starts on a fresh socket. requestFrames() and the halves
// send() and receive() use a socket of their own, so that a test can send what the library
// never would; one that misses its reply leaves those three unusable.
class PortClient {
 public:
  explicit PortClient(std::chrono::milliseconds timeout = std::chrono::minutes(2));
  std::string request(std::string_view text);
  // Sends one message of several frames and returns the reply.
  std::string requestFrames(const std::vector<std::string>& frames);
  // The two halves of request(), for a test that does something while the service works.
  void send(std::string_view text);
  // The reply, when one arrives within `wait`.
  std::optional<std::string> receive(std::chrono::milliseconds wait);

 private:
  // Connected on first use: most clients never need it.
  zmq::socket_t& rawSocket();

  std::chrono::milliseconds timeout_;
  zmq::context_t context_;
  client::Client api_;
  std::optional<zmq::socket_t> raw_;
};

std::string readFile(const std::filesystem::path& path);

// What a program run to its end gave: its exit status (128 + the signal, for one that a signal
// ended) and its standard output and error.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` (the program's path, then its arguments) in the current directory with
// `input` as its standard input and `environment` ("NAME=VALUE") added to the test's own, and
// waits for its end. Its input and output pass through files here, prog-*.txt.
ProgramRun runProgram(const std::vector<std::string>& command, std::string_view input = "",
                      const std::vector<std::string>& environment = {});

// Waits, a minute at most, until a connection other than the test's holds the write lock of
// the database file at `path`: a sign that the service is inside a statement that writes.
bool waitForWriteLock(const std::filesystem::path& path);

// A TCP port of the IPv4 loopback that nothing is bound to now, taken below the kernel's range of
// ephemeral ports: a port from that range, free a moment ago, may become the local end of some
// outgoing connection before the test's server binds it, or while a test restarts its server.
// Tests running side by side start their search at different places, by process id. 0 when
// none is free.
int freeLoopbackPort();

}  // namespace velmora::test

#endif  // VELMORA_TESTS_SERVICE_PROCESS_H_
