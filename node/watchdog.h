// The watch that a leading engine keeps on its node's front end. The front end's thread that
// takes requests beats over a pipe; an engine that leads, and has heard no beat and seen that
// thread not run at all for longer than the cluster's election timeout, hands its leadership to
// another voter, or, when no voter takes it, ends, so that the others elect one of themselves.
// A front end that stops (SIGSTOP, a frozen cgroup, a thread that hangs) then costs the cluster
// about an election, as the death of the leader's host does, where it would otherwise hold every
// write of every node until it runs again: the followers forward their requests to it.
//
// The thread's run time counts as much as a beat: a thread that takes a burst of requests beats
// late, but it serves.
#ifndef VELMORA_NODE_WATCHDOG_H_
#define VELMORA_NODE_WATCHDOG_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "database/result.h"
#include "node/wire.h"

namespace velmora::node {

// A file descriptor, closed with its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The heartbeat's pipe. Its read end stays with the node, and each engine that the node starts
// gets it; its write end goes to the front end. Both are closed on exec.
struct HeartbeatPipe {
  OwnedFd read;
  OwnedFd write;
};
Expected<HeartbeatPipe> makeHeartbeatPipe();

// The front end's half.
class Heartbeat {
 public:
  explicit Heartbeat(OwnedFd write) : fd_(std::move(write)) {}

  // Tells the engine that the calling thread serves. Called by the thread that takes requests
  // each time round its loop; it writes at most every few milliseconds, and never waits.
  void beat();

 private:
  OwnedFd fd_;
  Clock::time_point next_{};
};

struct WatchdogSettings {
  // This engine's node, and where the engine listens.
  std::uint64_t id = 0;
  std::string address;
  // The heartbeat pipe's read end, and the process of the front end that beats.
  int beats = -1;
  pid_t front_end = -1;
  // How long a front end may be silent while this engine leads: the election timeout (see
  // statement_budget.h), the least that a follower waits for a silent leader before it stands.
  std::chrono::milliseconds patience{300};
};

// The engine's half: a thread of the engine's process, from construction to destruction. It
// arms itself at the first beat, so that an engine that leads before its front end has started
// is left alone.
class Watchdog {
 public:
  explicit Watchdog(WatchdogSettings settings);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  enum class Beats { kNone, kSome, kEnded };

  void run();
  // Reads the beats that have come. kEnded once the front end's end of the pipe is closed.
  Beats drain();
  // Whether the beating thread has run since the last look, as far as the kernel tells.
  bool ran();
  // Hands the leadership on, or ends the engine; false once the engine is ending.
  bool giveUp(Clock::duration silent);

  WatchdogSettings settings_;
  // The thread that beat last, and what the kernel told of its run time at the last look.
  pid_t beater_ = -1;
  std::string seen_run_;
  // Whether this silence has been told to have no voter to hand the leadership to.
  bool alone_told_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace velmora::node

#endif  // VELMORA_NODE_WATCHDOG_H_
