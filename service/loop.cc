#include "service/loop.h"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "service/loop_internal.h"
#include "service/reply_writer.h"
#include "velmora/protocol.h"

namespace velmora {

namespace internal {
bool (*allocation_fails)(Allocation allocation) = nullptr;
}  // namespace internal

namespace {

// Replies up to this size are copied into the message; larger ones hand their storage over, so
// a large result is never copied.
constexpr std::size_t kCopyLimit = 16 * 1024;

// Runs a blocking socket call, again when a signal interrupts it. False when the context is
// shut down.
template <typename Call>
bool retrying(Call&& call) {
  for (;;) {
    try {
      call();
      return true;
    } catch (const zmq::error_t& e) {
      if (e.num() == ETERM) return false;
      if (e.num() != EINTR) throw;
    }
  }
}

// Receives one request, every frame of it, into the first `count` of `frames`: a reply socket
// cannot answer before the whole message is in.
bool receive(zmq::socket_t& socket, std::vector<zmq::message_t>& frames, std::size_t& count) {
  count = 0;
  do {
    if (count == frames.size()) frames.emplace_back();
    zmq::message_t& frame = frames[count];
    if (!retrying([&] { (void)socket.recv(frame); })) return false;
    ++count;
  } while (frames[count - 1].more());
  return true;
}

// ZeroMQ's free function for the storage of a reply handed over; the hint is its capacity.
void freeReply(void* data, void* capacity) {
  ReplyBuffer::free({static_cast<char*>(data), reinterpret_cast<std::uintptr_t>(capacity)});
}

// The reply when memory runs out even for an error reply, or for the message of a reply.
constexpr std::string_view kOutOfMemory = "\"Error: out of memory\"";
static_assert(kOutOfMemory.substr(1, protocol::kErrorPrefix.size()) == protocol::kErrorPrefix);

// A message of constant bytes: ZeroMQ sends them as they are, and making it allocates nothing
// and cannot fail.
zmq::message_t outOfMemoryMessage() {
  return zmq::message_t(const_cast<char*>(kOutOfMemory.data()), kOutOfMemory.size(),
                        nullptr /* never freed */, nullptr);
}

// Puts the reply into `message`; false, with the reply's storage freed, when ZeroMQ has no
// memory for the message.
bool makeMessage(zmq::message_t& message, ReplyBuffer& reply) {
  try {
    if (internal::allocation_fails &&
        internal::allocation_fails(internal::Allocation::kReplyMessage)) {
      errno = ENOMEM;
      throw zmq::error_t();  // as cppzmq tells a message that cannot be made
    }
    if (reply.size() <= kCopyLimit) {
      message.rebuild(reply.data(), reply.size());
      return true;
    }
    const std::size_t size = reply.size();
    const ReplyBuffer::Storage storage = reply.release();
    try {
      message.rebuild(storage.data, size, freeReply,
                      reinterpret_cast<void*>(static_cast<std::uintptr_t>(storage.capacity)));
    } catch (...) {
      // ZeroMQ took nothing over.
      ReplyBuffer::free(storage);
      throw;
    }
    return true;
  } catch (const zmq::error_t&) {
    // Making a message fails only for want of memory.
    reply.reset();
    return false;
  }
}

bool send(zmq::socket_t& socket, zmq::message_t& message) {
  return retrying([&] { (void)socket.send(message, zmq::send_flags::none); });
}

// Writes the reply to the request into `reply`; false when memory ran out even for the error
// reply that tells so.
bool build(RequestHandler& handler, std::span<const zmq::message_t> frames, ReplyWriter& reply) {
  try {
    reply.clear();
    handler.answer(frames, reply);
    return true;
  } catch (const std::exception&) {
    // Only memory can run out here.
    reply.clear();
    return false;
  }
}

}  // namespace

void ServiceRequests::answer(std::span<const zmq::message_t> frames, ReplyWriter& reply) {
  if (frames.size() > 1) {
    reply.finish(Result::error("a request must be a single frame"));
    return;
  }
  const std::string_view message(static_cast<const char*>(frames[0].data()), frames[0].size());
  const Result result = service_.handle(message, reply);
  reply.finish(result);
}

zmq::message_t answerRequest(RequestHandler& handler, std::span<const zmq::message_t> frames,
                             ReplyWriter& reply) {
  zmq::message_t message;
  if (!build(handler, frames, reply) || !makeMessage(message, reply.buffer())) {
    message = outOfMemoryMessage();
  }
  return message;
}

void runLoop(zmq::socket_t& socket, RequestHandler& handler, std::size_t max_reply,
             PeerWatch* peers) {
  std::vector<zmq::message_t> frames;
  std::size_t count = 0;
  ReplyWriter reply(max_reply);
  while (receive(socket, frames, count)) {
    if (peers) peers->follow(frames[0]);
    zmq::message_t message = answerRequest(handler, std::span(frames.data(), count), reply);
    if (peers) peers->forget();
    if (!send(socket, message)) return;
  }
}

void runLoop(zmq::socket_t& socket, Service& service, std::size_t max_reply, PeerWatch* peers) {
  ServiceRequests requests(service);
  runLoop(socket, requests, max_reply, peers);
}

}  // namespace velmora
