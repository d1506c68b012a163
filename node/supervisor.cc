/*
 * Keeps one engine process running as a child of the node. start() forks it, waits until it
 * answers and hands it to a watcher thread, which collects each ended engine and starts the next
 * after a pause. stop() sets `stopping_` under `mutex_`, wakes the watcher from its pause and
 * signals the engine. The watcher and stop() meet through that flag and `pid_`, which is -1 while
 * there is no engine.
 */
#include "node/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "node/log.h"
#include "node/wire.h"

namespace velmora::node {
namespace {

using namespace std::chrono_literals;

// An engine that keeps ending within this of its start waits longer each time, up to the most.
constexpr auto kShortRun = 10s;
constexpr auto kFirstPause = 100ms;
constexpr auto kLongestPause = 5s;
// Counted from when reap() first sees the stop.
constexpr auto kStopPatience = 5s;

// Takes a status as waitpid() gives it; the exit code in it means something only when no signal
// ended the process.
std::string describeEnd(int status) {
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const char* name = strsignal(number);
    return "was killed by signal " + std::to_string(number) + " (" + (name ? name : "?") + ")";
  }
  return "ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

// The connection is dropped again at once; only whether it could be made counts.
bool engineAnswers(const std::string& address, std::chrono::milliseconds patience) {
  return EngineConnection::connect(address, patience).ok();
}

std::vector<std::string> EngineSupervisor::arguments(const EngineSettings& settings) {
  std::vector<std::string> words = {"engine",
                                    "--id",
                                    std::to_string(settings.id),
                                    "--data",
                                    settings.data,
                                    "--raft",
                                    settings.address,
                                    "--latency-ms",
                                    std::to_string(settings.latency.count()),
                                    "--budget-ms",
                                    std::to_string(settings.budget.count()),
                                    "--snapshot",
                                    std::to_string(settings.snapshot_threshold) + "," +
                                        std::to_string(settings.snapshot_trailing),
                                    "--control-fd",
                                    std::to_string(settings.control_fd),
                                    "--heartbeat-fd",
                                    std::to_string(settings.heartbeat_fd)};
  if (!settings.credentials.empty()) {
    words.insert(words.end(), {"--credentials", settings.credentials});
  }
  return words;
}

EngineSupervisor::EngineSupervisor(EngineSettings settings, std::string program)
    : control_(EngineControl::create()),
      settings_(std::move(settings)),
      program_(std::move(program)) {
  // Replaces whatever the caller had set; -1 means no block, and spawn() then has no descriptor to
  // keep open for it.
  settings_.control_fd = control_ ? control_->fd() : -1;
}

// The watcher uses the members, so it has to be joined before they go.
EngineSupervisor::~EngineSupervisor() { stop(); }

// Returns in the parent only, with the child's id, or -1 with errno set. The child either becomes
// the engine or exits with 127.
pid_t EngineSupervisor::spawn() {
  // Everything the child needs is made before the fork: a threaded process may do little more
  // than system calls between fork and exec.
  std::vector<std::string> words = arguments(settings_);
  words.insert(words.begin(), "velmora-node");
  std::vector<char*> argv;
  // These point into `words`, which must stay alive and unchanged until execv().
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child != 0) return child;
  // The engine must not outlive the node: its clients and its restarts are the node's.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The node may have ended before prctl() took effect, and then no death signal would come; a
  // changed parent id shows it.
  if (getppid() != parent) _exit(127);
  // The control block and the heartbeat's pipe are the descriptors the engine keeps across exec.
  if (settings_.control_fd >= 0) fcntl(settings_.control_fd, F_SETFD, 0);
  // Cleared in the child, whose descriptor flags are its own: the node's copies keep theirs.
  if (settings_.heartbeat_fd >= 0) fcntl(settings_.heartbeat_fd, F_SETFD, 0);
  sigset_t none;
  sigemptyset(&none);
  // The mask of the forking thread survives exec. If SIGTERM stayed blocked, stop() could end the
  // engine only by SIGKILL.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(program_.c_str(), argv.data());
  _exit(127);
}

// The calling thread should live as long as this engine: Linux sends the death signal set in
// spawn() when the thread that forked ends.
bool EngineSupervisor::start(std::chrono::milliseconds patience) {
  const pid_t child = spawn();
  if (child < 0) {
    logLine(std::string("cannot start the engine: ") + std::strerror(errno));
    return false;
  }
  pid_.store(child);
  const auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline) {
    int status = 0;
    // Notices an engine that fails early, instead of waiting out the patience; this call has also
    // reaped it.
    if (waitpid(child, &status, WNOHANG) == child) {
      pid_.store(-1);
      return false;
    }
    if (engineAnswers(nodeAddress(settings_), 500ms)) {
      // Only now, so that until here start() alone waits for the child.
      watcher_ = std::thread([this] { watch(); });
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  logLine("the engine did not answer on " + nodeAddress(settings_) + " within " +
          std::to_string(patience.count() / 1000) + " s");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  pid_.store(-1);
  return false;
}

int EngineSupervisor::reap(pid_t child) {
  // Polled rather than waited for, so that a stop's SIGKILL goes to a process not yet reaped,
  // whose id no other process can have taken.
  std::optional<Clock::time_point> kill_at;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    // Zero means it still runs. If there is no such child to wait for, `status` is still 0 and is
    // returned as such.
    if (done == child || (done < 0 && errno != EINTR)) return status;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ && !kill_at) kill_at = Clock::now() + kStopPatience;
    }
    if (kill_at && Clock::now() > *kill_at) kill(child, SIGKILL);
    std::this_thread::sleep_for(20ms);
  }
}

void EngineSupervisor::watch() {
  auto pause = std::chrono::milliseconds(kFirstPause);
  for (;;) {
    const pid_t child = pid_.load();
    const auto started = Clock::now();
    const int status = reap(child);
    pid_.store(-1);
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    // The doubling comes before the first wait: engines that end at once wait 200, 400, 800, 1600,
    // 3200 and then 5000 ms. A run of 10 s or more brings it back to 100 ms.
    pause = Clock::now() - started >= kShortRun
                ? std::chrono::milliseconds(kFirstPause)
                : std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
    logLine("the engine " + describeEnd(status) + "; starting it again in " +
            std::to_string(pause.count()) + " ms");
    pid_t again = -1;
    while (again < 0) {
      // Gives up the mutex while it waits, so stop() can set the flag and cut the pause short.
      if (stopped_.wait_for(lock, pause, [this] { return stopping_; })) return;
      again = spawn();
      if (again < 0) {
        logLine(std::string("cannot start the engine again: ") + std::strerror(errno) +
                "; trying again in " + std::to_string(kLongestPause.count()) + " ms");
        pause = kLongestPause;
      }
    }
    // Still under `mutex_`. As stop() sets the flag under it before reading `pid_`, it either
    // prevents this start or finds the new id.
    pid_.store(again);
    restarts_.fetch_add(1);
  }
}

void EngineSupervisor::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second call, such as the destructor's after an explicit stop(), does nothing.
    if (stopping_) return;
    stopping_ = true;
  }
  stopped_.notify_all();
  const pid_t child = pid_.load();
  // The check matters: kill() with -1 would signal every process this user may signal.
  if (child > 0) kill(child, SIGTERM);
  if (watcher_.joinable()) {
    // With a watcher, its reap() collects the engine and sends SIGKILL if needed; without one,
    // that falls to this thread.
    watcher_.join();
  } else if (child > 0) {
    reap(child);
  }
  pid_.store(-1);
}

}  // namespace velmora::node
