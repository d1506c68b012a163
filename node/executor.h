// The thread that runs the requests of the cluster's one connection, one at a time, so that the
// thread that takes requests goes on answering while a statement runs on the engine: `init`, what
// the node refuses by itself, and what it forwards to another node never wait behind a statement.
//
// The front end hands it one request at a time and keeps the others queued itself, so that what
// has not started yet can still go elsewhere when the leader changes.
#ifndef VELMORA_NODE_EXECUTOR_H_
#define VELMORA_NODE_EXECUTOR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "service/loop.h"

namespace velmora::node {

class Executor {
 public:
  // Runs requests with `handler`, which only this thread uses from now on; replies past
  // `max_reply` bytes are refused as the service's loop refuses them.
  Executor(zmq::context_t& context, RequestHandler& handler, std::size_t max_reply,
           std::chrono::microseconds spin);
  // Waits for the request in progress, if any, to end.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Whether a request is in progress: run() takes one only when none is.
  bool busy() const { return busy_; }
  // Starts the request of `frames`, known as `tag`.
  void run(std::uint64_t tag, std::vector<zmq::message_t> frames);

  // Readable when the request in progress has its reply.
  zmq::socket_t& socket() { return socket_; }
  struct Finished {
    std::uint64_t tag = 0;
    zmq::message_t reply;
  };
  // The reply of the request in progress, once it has one; after it, the executor is free.
  std::optional<Finished> finished();

 private:
  void serve(zmq::socket_t socket);

  RequestHandler& handler_;
  std::size_t max_reply_;
  // How long it looks for the next request without sleeping, once it has answered one.
  std::chrono::microseconds spin_;
  zmq::socket_t socket_;
  bool busy_ = false;
  std::thread thread_;
};

}  // namespace velmora::node

#endif  // VELMORA_NODE_EXECUTOR_H_
