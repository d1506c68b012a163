// The request loop.
#ifndef VELMORA_SERVICE_LOOP_H_
#define VELMORA_SERVICE_LOOP_H_

#include <cstddef>
#include <cstdint>
#include <zmq.hpp>

#include "service/service.h"

namespace velmora {

// Serves requests arriving on `socket`, a reply socket already bound or connected, strictly one
// at a time: every request, whatever its bytes or number of frames, gets exactly one reply,
// "Error: out of memory" when memory runs out for anything else. A reply that would pass
// `max_reply` bytes is replaced by an error reply that names the limit. Returns only when the
// socket's context is shut down; throws zmq::error_t on a failure of the socket that no retry
// can mend.
void runLoop(zmq::socket_t& socket, Service& service, std::size_t max_reply = SIZE_MAX);

}  // namespace velmora

#endif  // VELMORA_SERVICE_LOOP_H_
