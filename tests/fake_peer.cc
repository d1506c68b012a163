#include "tests/fake_peer.h"

#include <chrono>

#include "velmora/protocol.h"

namespace velmora::test {

FakePeer::FakePeer(std::vector<std::string> replies, std::string then, Kind kind)
    : replies_(std::move(replies)),
      then_(std::move(then)),
      kind_(kind),
      // One that answers nothing takes requests on a ROUTER, which, unlike REP, may take the
      // next before it answered the last.
      socket_(context_, kind == Kind::kAnswers ? zmq::socket_type::rep : zmq::socket_type::router) {
  socket_.bind("tcp://127.0.0.1:*");
  endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
  thread_ = std::thread([this] { serve(); });
}

const std::vector<std::string>& FakePeer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  return received_;
}

void FakePeer::serve() {
  while (!stopping_) {
    zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(10)) == 0) continue;
    // A ROUTER's request comes after the peer's identity and an empty frame: the last is it.
    zmq::message_t frame;
    do {
      (void)socket_.recv(frame, zmq::recv_flags::none);
    } while (frame.more());
    const std::size_t turn = received_.size();
    received_.push_back(frame.to_string());
    if (kind_ == Kind::kEndsWithRequest) break;
    if (kind_ == Kind::kSilent) continue;
    socket_.send(zmq::buffer(turn < replies_.size() ? replies_[turn] : then_));
  }
  socket_.close();
}

std::string noLeaderReply() {
  std::string text = "\"";
  text.append(protocol::kErrorPrefix).append(protocol::kNoLeaderText);
  return text + "\"";
}

}  // namespace velmora::test
