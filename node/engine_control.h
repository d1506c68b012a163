// What a node tells its own engine beside the wire protocol: which request's statement to stop.
//
// The engine takes the next request of a connection only once the last is answered, and a query
// answers in parts, so its INTERRUPT request waits behind the very query it would stop. So the
// node names each request at the head of its SQL, in a comment ("/*velmora 42*/"), and writes the
// number of a request to stop into memory that it shares with its engine's process; the engine
// looks there while its statements run, and stops the one named with SQLite's "interrupted". Only
// the node's own engine, on the same host, shares it: a request forwarded from elsewhere is
// stopped by the node that runs it.
#ifndef VELMORA_NODE_ENGINE_CONTROL_H_
#define VELMORA_NODE_ENGINE_CONTROL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::node {

class EngineControl {
 public:
  // A new block, for the node: its file descriptor goes to each engine it starts. None when the
  // system gives no memory for it.
  static std::unique_ptr<EngineControl> create();
  // The node's block as its engine maps it from `fd`; none when it cannot.
  static std::unique_ptr<EngineControl> attach(int fd);
  ~EngineControl();
  EngineControl(const EngineControl&) = delete;
  EngineControl& operator=(const EngineControl&) = delete;

  int fd() const { return fd_; }

  // Asks the engine to stop the statement of request `request`, if it runs or is about to.
  void stop(std::uint64_t request) { block_->stop.store(request, std::memory_order_release); }
  // Whether the node asked to stop request `request`.
  bool stopped(std::uint64_t request) const {
    return request != 0 && block_->stop.load(std::memory_order_acquire) == request;
  }
  // The engine tells that it did not start request `request`, since it came too late.
  void refuseLate(std::uint64_t request) { block_->late.store(request, std::memory_order_release); }
  // Whether the engine refused request `request` as too late.
  bool refusedLate(std::uint64_t request) const {
    return request != 0 && block_->late.load(std::memory_order_acquire) == request;
  }

 private:
  struct Block {
    std::atomic<std::uint64_t> stop{0};
    std::atomic<std::uint64_t> late{0};
  };
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
                "the block is shared between processes, which only lock-free atomics allow");
  EngineControl(int fd, Block* block) : fd_(fd), block_(block) {}

  int fd_;
  Block* block_;
};

// What the comment at the head of a statement's SQL tells its engine.
struct RequestTag {
  std::uint64_t request = 0;
  // The engine starts the statement no later than this, on the steady clock that the node and
  // its engine share on their host: a statement that waited longer (its engine paused, say) does
  // not run, since its node may have given up on it.
  std::chrono::steady_clock::time_point start_by;
};

// The comment that names `tag` at the head of a statement's SQL.
std::string requestTag(const RequestTag& tag);
// What the comment at the head of `sql` tells; none without one.
std::optional<RequestTag> taggedRequest(std::string_view sql);

}  // namespace velmora::node

#endif  // VELMORA_NODE_ENGINE_CONTROL_H_
