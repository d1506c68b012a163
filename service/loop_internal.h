// Hooks for tests of the request loop, which nothing in the service sets: through them a test
// makes memory run out at the points where the loop makes a reply and its message.
#ifndef VELMORA_SERVICE_LOOP_INTERNAL_H_
#define VELMORA_SERVICE_LOOP_INTERNAL_H_

namespace velmora::internal {

enum class Allocation {
  kReplyStorage,  // the reply's buffer grows
  kReplyMessage,  // ZeroMQ makes the message that carries the reply
};

// When set, asked before each such allocation: true makes it fail as it would when memory has
// run out. Called on the loop's thread.
extern bool (*allocation_fails)(Allocation allocation);

}  // namespace velmora::internal

#endif  // VELMORA_SERVICE_LOOP_INTERNAL_H_
