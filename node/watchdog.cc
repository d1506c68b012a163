#include "node/watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "node/log.h"

namespace velmora::node {
namespace {

using namespace std::chrono_literals;

// A loop that turns fast beats no more often than this.
constexpr auto kBeatEvery = 10ms;
// The longest an engine's answer to the watchdog may take: a transfer waits for the new leader's
// election, or, when its voter does not catch up, an election timeout.
constexpr auto kLeastCallPatience = 1s;

std::string seconds(Clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(duration).count());
  return text;
}

// What the kernel tells of how long `thread` of `process` has run: the time it has had a CPU,
// in nanoseconds, or else how often it has been switched out. Any change means that it ran;
// empty when neither can be read.
std::string runTimeOf(pid_t process, pid_t thread) {
  const std::string task = "/proc/" + std::to_string(process) + "/task/" + std::to_string(thread);
  std::ifstream schedstat(task + "/schedstat");
  std::string figure;
  if (schedstat >> figure) return figure;
  std::ifstream status(task + "/status");
  std::string switches;
  for (std::string line; std::getline(status, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) switches += line;
  }
  return switches;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<HeartbeatPipe> makeHeartbeatPipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Result::error(std::string("cannot make the pipe that the front end beats on: ") +
                         std::strerror(errno));
  }
  // Neither end waits: the front end drops the beats that a full pipe cannot take (while no
  // engine runs to read them), and the engine reads what has come.
  return HeartbeatPipe{OwnedFd(ends[0]), OwnedFd(ends[1])};
}

void Heartbeat::beat() {
  const Clock::time_point now = Clock::now();
  if (now < next_) return;
  next_ = now + kBeatEvery;
  // Which thread beats, so that the engine can tell whether it runs once the beats stop. Less
  // than PIPE_BUF, so written whole or not at all.
  const pid_t thread = gettid();
  if (::write(fd_.get(), &thread, sizeof thread) < 0) {
    // A full pipe, while no engine reads it: the next beat goes once one does.
  }
}

Watchdog::Watchdog(WatchdogSettings settings) : settings_(std::move(settings)) {
  thread_ = std::thread([this] { run(); });
}

Watchdog::~Watchdog() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

Watchdog::Beats Watchdog::drain() {
  Beats found = Beats::kNone;
  pid_t beats[128];
  for (;;) {
    const ssize_t n = ::read(settings_.beats, beats, sizeof beats);
    if (n > 0) {
      beater_ = beats[static_cast<std::size_t>(n) / sizeof(pid_t) - 1];
      found = Beats::kSome;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: all read. End of file: the front end's end is closed, so it beats no more.
    return n == 0 ? Beats::kEnded : found;
  }
}

bool Watchdog::ran() {
  std::string now = runTimeOf(settings_.front_end, beater_);
  if (now.empty()) return false;
  // The first look after the beats stopped tells nothing of the time before it: the thread may
  // have started a long request just after its last beat. The silence is counted from here.
  const bool changed = now != seen_run_;
  seen_run_ = std::move(now);
  return changed;
}

void Watchdog::run() {
  // Well within the patience, and short enough that a stop does not wait for long.
  const auto tick = std::clamp<std::chrono::milliseconds>(settings_.patience / 4, 10ms, 100ms);
  bool armed = false;
  Clock::time_point quiet_since = Clock::now();
  for (Beats beats = Beats::kNone; !stopping_.load();) {
    if (beats == Beats::kEnded) {
      std::this_thread::sleep_for(tick);
      continue;
    }
    pollfd item{settings_.beats, POLLIN, 0};
    ::poll(&item, 1, static_cast<int>(tick.count()));
    const Clock::time_point now = Clock::now();
    beats = drain();
    if (beats == Beats::kSome) {
      armed = true;
      alone_told_ = false;
      quiet_since = now;
      seen_run_.clear();
      continue;
    }
    if (!armed || beats == Beats::kEnded || now - quiet_since < tick) continue;
    if (ran()) {
      quiet_since = now;
      continue;
    }
    if (now - quiet_since <= settings_.patience) continue;
    if (!giveUp(now - quiet_since)) return;
    quiet_since = Clock::now();
  }
}

bool Watchdog::giveUp(Clock::duration silent) {
  const auto patience =
      std::max<std::chrono::milliseconds>(2 * settings_.patience, kLeastCallPatience);
  EngineReply<EngineConnection> connection = EngineConnection::connect(settings_.address, patience);
  if (!connection) return true;
  EngineReply<LeaderInfo> leader = connection->leader();
  if (!leader || leader->id != settings_.id) return true;
  EngineReply<std::vector<ServerInfo>> servers = connection->cluster();
  if (!servers) return true;

  const std::string why =
      "the front end has not served for " + seconds(silent) + " while this node's engine leads";
  std::string refused;
  bool others = false;
  for (const ServerInfo& server : *servers) {
    if (server.id == settings_.id || server.role != ServerInfo::kVoter) continue;
    others = true;
    if (!connection->isOpen()) {
      connection = EngineConnection::connect(settings_.address, patience);
      if (!connection) return true;
    }
    EngineReply<Done> moved = connection->transfer(server.id);
    if (moved) {
      logLine(why + "; the engine handed the leadership to node " + std::to_string(server.id));
      return true;
    }
    refused += (refused.empty() ? "" : "; ") + ("node " + std::to_string(server.id) + ": ") +
               moved.failure().message;
  }
  if (!others) {
    if (!alone_told_) {
      logLine(why + "; no other voter could lead, so the engine keeps the leadership");
    }
    alone_told_ = true;
    return true;
  }
  logLine(why + "; no voter took the leadership (" + refused +
          "), so the engine ends, for the others to elect a leader among themselves");
  kill(getpid(), SIGTERM);
  return false;
}

}  // namespace velmora::node
