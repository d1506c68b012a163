// The engine's process, started by the node and watched by it: an engine that ends other than by
// stop() is started again, after a pause that grows while it keeps ending soon after its start,
// and rejoins the cluster with what its data directory holds.
#ifndef VELMORA_NODE_SUPERVISOR_H_
#define VELMORA_NODE_SUPERVISOR_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/engine.h"
#include "node/engine_control.h"

namespace velmora::node {

class EngineSupervisor {
 public:
  // `program` is this node's own executable, which runs the engine when its first argument is
  // "engine".
  EngineSupervisor(EngineSettings settings, std::string program);
  // Stops the engine.
  ~EngineSupervisor();
  EngineSupervisor(const EngineSupervisor&) = delete;
  EngineSupervisor& operator=(const EngineSupervisor&) = delete;

  // Starts the engine and waits until it takes connections, for `patience` at most; then watches
  // it from a thread of its own. False when it ended first or did not answer in time: its own
  // line on standard error says why.
  bool start(std::chrono::milliseconds patience);
  // Ends the engine with SIGTERM, and SIGKILL if that is not enough.
  void stop();
  // The engine's process id, or -1 between a stop and a start.
  pid_t pid() const { return pid_.load(); }
  // How many times the engine was started again after it ended.
  int restarts() const { return restarts_.load(); }
  // The block through which the node stops its engine's statements; none where the system gave
  // no memory for one.
  EngineControl* control() const { return control_.get(); }

  // The arguments that run the engine of `settings`, after the program's name.
  static std::vector<std::string> arguments(const EngineSettings& settings);

 private:
  pid_t spawn();
  void watch();
  // Waits for `child` to end, killing it once a stop has waited long enough; its status.
  int reap(pid_t child);

  std::unique_ptr<EngineControl> control_;
  EngineSettings settings_;
  std::string program_;
  std::atomic<pid_t> pid_{-1};
  std::atomic<int> restarts_{0};
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread watcher_;
};

// Whether an engine at `address` takes a connection and answers, within `patience`.
bool engineAnswers(const std::string& address, std::chrono::milliseconds patience);

}  // namespace velmora::node

#endif  // VELMORA_NODE_SUPERVISOR_H_
