// The request loop.
#ifndef VELMORA_SERVICE_LOOP_H_
#define VELMORA_SERVICE_LOOP_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <zmq.hpp>

#include "service/peer_watch.h"
#include "service/reply_writer.h"
#include "service/service.h"

namespace velmora {

// What answers the requests that a loop receives.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Writes the reply to the message of `frames` (one or more) into `reply`, which is empty:
  // through ReplyWriter::finish(), or as bytes of its own in reply.buffer(). Throws only
  // std::bad_alloc, when memory runs out even for the error reply that would tell so.
  virtual void answer(std::span<const zmq::message_t> frames, ReplyWriter& reply) = 0;
};

// The service's answers: a message of one frame is a request, whose reply is its Result.
class ServiceRequests final : public RequestHandler {
 public:
  explicit ServiceRequests(Service& service) : service_(service) {}
  void answer(std::span<const zmq::message_t> frames, ReplyWriter& reply) override;

 private:
  Service& service_;
};

// Serves requests arriving on `socket`, a reply socket already bound or connected, strictly one
// at a time: every request, whatever its bytes or number of frames, gets exactly one reply,
// "Error: out of memory" when memory runs out for anything else. A reply that would pass
// `max_reply` bytes is replaced by an error reply that names the limit. While a request is
// answered, `peers`, when given, follows the connection it came over. Returns only when the
// socket's context is shut down; throws zmq::error_t on a failure of the socket that no retry
// can mend.
void runLoop(zmq::socket_t& socket, RequestHandler& handler, std::size_t max_reply = SIZE_MAX,
             PeerWatch* peers = nullptr);

// One turn of the loop without its socket: the message that answers the request of `frames`,
// "Error: out of memory" when memory runs out for anything else. `reply` is the writer that
// the turns share, so that a large reply's storage serves the next.
zmq::message_t answerRequest(RequestHandler& handler, std::span<const zmq::message_t> frames,
                             ReplyWriter& reply);
// The same, with the service's answers.
void runLoop(zmq::socket_t& socket, Service& service, std::size_t max_reply = SIZE_MAX,
             PeerWatch* peers = nullptr);

}  // namespace velmora

#endif  // VELMORA_SERVICE_LOOP_H_
