#include "service/loop.h"

#include <cerrno>
#include <cstdint>
#include <exception>

#include "service/reply_writer.h"

namespace velmora {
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

// Receives one request; sets `multipart` when it had more than one frame, all of which are
// read, since a reply socket cannot answer before the whole message is in.
bool receive(zmq::socket_t& socket, zmq::message_t& request, bool& multipart) {
  if (!retrying([&] { (void)socket.recv(request); })) return false;
  multipart = request.more();
  zmq::message_t rest;
  bool more = multipart;
  while (more) {
    if (!retrying([&] { (void)socket.recv(rest); })) return false;
    more = rest.more();
  }
  return true;
}

// ZeroMQ's free function for the storage of a reply handed over; the hint is its capacity.
void freeReply(void* data, void* capacity) {
  ReplyBuffer::free({static_cast<char*>(data), reinterpret_cast<std::uintptr_t>(capacity)});
}

bool send(zmq::socket_t& socket, ReplyBuffer& reply) {
  zmq::message_t message;
  if (reply.size() <= kCopyLimit) {
    message.rebuild(reply.data(), reply.size());
  } else {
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
  }
  return retrying([&] { (void)socket.send(message, zmq::send_flags::none); });
}

void build(Service& service, const zmq::message_t& request, bool multipart, ReplyWriter& reply) {
  reply.clear();
  try {
    if (multipart) {
      reply.finish(Result::error("a request must be a single frame"));
    } else {
      const std::string_view message(static_cast<const char*>(request.data()), request.size());
      const Result result = service.handle(message, reply);
      reply.finish(result);
    }
  } catch (const std::exception&) {
    // Only memory can run out here; the reply must still go out.
    reply.clear();
    reply.finish(Result::error("out of memory"));
  }
}

}  // namespace

void runLoop(zmq::socket_t& socket, Service& service) {
  zmq::message_t request;
  ReplyWriter reply;
  bool multipart = false;
  while (receive(socket, request, multipart)) {
    build(service, request, multipart, reply);
    if (!send(socket, reply.buffer())) return;
  }
}

}  // namespace velmora
