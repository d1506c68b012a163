#include "node/executor.h"

#include <atomic>
#include <cstring>
#include <string>

#include "node/frames.h"

namespace velmora::node {
namespace {

std::atomic<int> next_executor{0};

// Receives every frame of one message; empty when the context ends.
std::vector<zmq::message_t> receiveMessage(zmq::socket_t& socket) {
  std::vector<zmq::message_t> frames;
  for (;;) {
    zmq::message_t& frame = frames.emplace_back();
    try {
      if (!socket.recv(frame)) return {};
    } catch (const zmq::error_t& e) {
      if (e.num() == EINTR) {
        frames.pop_back();
        continue;
      }
      return {};
    }
    if (!frame.more()) return frames;
  }
}

void sendMessage(zmq::socket_t& socket, std::vector<zmq::message_t>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
    for (;;) {
      try {
        (void)socket.send(frames[i], flags);
        break;
      } catch (const zmq::error_t& e) {
        if (e.num() != EINTR) return;  // the context ends
      }
    }
  }
}

}  // namespace

Executor::Executor(zmq::context_t& context, RequestHandler& handler, std::size_t max_reply,
                   std::chrono::microseconds spin)
    : handler_(handler),
      max_reply_(max_reply),
      spin_(spin),
      socket_(context, zmq::socket_type::pair) {
  const std::string endpoint = "inproc://velmora-node-executor-" + std::to_string(next_executor++);
  socket_.set(zmq::sockopt::linger, 0);
  socket_.bind(endpoint);
  zmq::socket_t peer(context, zmq::socket_type::pair);
  peer.set(zmq::sockopt::linger, 0);
  peer.connect(endpoint);
  thread_ = std::thread([this, peer = std::move(peer)]() mutable { serve(std::move(peer)); });
}

Executor::~Executor() {
  // An empty message asks the thread to end; a context that has ended ends it as well.
  try {
    (void)socket_.send(zmq::message_t(), zmq::send_flags::dontwait);
  } catch (const zmq::error_t&) {
  }
  if (thread_.joinable()) thread_.join();
}

void Executor::run(std::uint64_t tag, std::vector<zmq::message_t> frames) {
  std::vector<zmq::message_t> message;
  message.push_back(tagFrame(tag));
  for (zmq::message_t& frame : frames) message.push_back(std::move(frame));
  sendMessage(socket_, message);
  busy_ = true;
}

std::optional<Executor::Finished> Executor::finished() {
  zmq::message_t tag;
  zmq::message_t reply;
  try {
    if (!socket_.recv(tag, zmq::recv_flags::dontwait)) return std::nullopt;
    if (!tag.more() || !socket_.recv(reply, zmq::recv_flags::dontwait)) return std::nullopt;
  } catch (const zmq::error_t&) {
    return std::nullopt;
  }
  busy_ = false;
  return Finished{tagOf(tag).value_or(0), std::move(reply)};
}

void Executor::serve(zmq::socket_t socket) {
  ReplyWriter reply(max_reply_);
  std::chrono::steady_clock::time_point spin_until;
  for (;;) {
    // The next request of a client that sends one after another comes soon: looked for without
    // sleeping for a while, since waking a sleeping thread costs more than a point query.
    while (std::chrono::steady_clock::now() < spin_until) {
      zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, std::chrono::milliseconds(0)) > 0) break;
      std::this_thread::yield();
    }
    std::vector<zmq::message_t> message = receiveMessage(socket);
    if (message.size() < 2) return;  // the end, asked for or of the context
    std::vector<zmq::message_t> answer;
    answer.push_back(std::move(message[0]));
    answer.push_back(
        answerRequest(handler_, std::span(message.data() + 1, message.size() - 1), reply));
    sendMessage(socket, answer);
    spin_until = std::chrono::steady_clock::now() + spin_;
  }
}

}  // namespace velmora::node
