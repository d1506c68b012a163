#include "velmora/client.h"

#include <cstdint>
#include <new>

namespace velmora::client {
namespace {

std::string seconds(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

bool isZ85Key(const std::string& key) {
  std::uint8_t bytes[32];
  return key.size() == 40 && zmq_z85_decode(bytes, key.c_str()) != nullptr;
}

// Why the keys of `options` cannot be used, or empty when they can (or none are set).
std::string checkKeys(const Options& options) {
  if (options.server_key.empty()) return "";
  if (!isZ85Key(options.server_key)) return "the server key is not a Z85 key of 40 characters";
  if (!isZ85Key(options.certificate.public_key) || !isZ85Key(options.certificate.secret_key)) {
    return "a server key needs this client's certificate too: a public and a secret Z85 key of "
           "40 characters each";
  }
  return "";
}

}  // namespace

Client::Client(Options options)
    : options_(std::move(options)),
      own_context_(std::make_unique<zmq::context_t>()),
      context_(own_context_.get()) {}

Client::Client(zmq::context_t& context, Options options)
    : options_(std::move(options)), context_(&context) {}

// The socket goes before a context of our own, whose destruction would wait for it.
Client::~Client() { socket_.reset(); }

zmq::socket_t* Client::socket(std::string& connect_failure) {
  if (socket_) return socket_.get();
  try {
    auto socket = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::req);
    // Unsent requests are dropped when a socket is abandoned, so that closing never waits.
    socket->set(zmq::sockopt::linger, 0);
    if (const std::string why = checkKeys(options_); !why.empty()) {
      connect_failure = why;
      return nullptr;
    }
    if (!options_.server_key.empty()) {
      socket->set(zmq::sockopt::curve_serverkey, options_.server_key);
      socket->set(zmq::sockopt::curve_publickey, options_.certificate.public_key);
      socket->set(zmq::sockopt::curve_secretkey, options_.certificate.secret_key);
    }
    if (options_.timeout.count() > 0) {
      const int ms = options_.timeout.count() > INT32_MAX
                         ? INT32_MAX
                         : static_cast<int>(options_.timeout.count());
      socket->set(zmq::sockopt::rcvtimeo, ms);
      socket->set(zmq::sockopt::sndtimeo, ms);
    }
    socket->connect(options_.endpoint);
    socket_ = std::move(socket);
  } catch (const zmq::error_t& error) {
    connect_failure = "cannot connect to " + options_.endpoint + ": " + error.what();
  } catch (const std::bad_alloc&) {
    connect_failure = "out of memory";
  }
  return socket_.get();
}

Outcome<std::string> Client::send(std::string_view request) {
  std::string connect_failure;
  zmq::socket_t* socket = this->socket(connect_failure);
  if (!socket) return Failure(Failure::Kind::kTransport, connect_failure);
  try {
    if (!socket->send(zmq::buffer(request.data(), request.size()), zmq::send_flags::none)) {
      socket_.reset();
      return Failure(Failure::Kind::kTimeout, "could not send to " + options_.endpoint +
                                                  " within " + seconds(options_.timeout));
    }
    zmq::message_t reply;
    if (!socket->recv(reply, zmq::recv_flags::none)) {
      // A REQ socket that missed its reply accepts no further request: start a fresh one, which
      // also drops the late reply, should it still come.
      socket_.reset();
      return Failure(Failure::Kind::kTimeout,
                     "no reply from " + options_.endpoint + " within " + seconds(options_.timeout));
    }
    std::string text = reply.to_string();
    if (!reply.more()) return text;
    // The service never sends more than one frame; the rest is read so the socket stays usable.
    while (reply.more()) {
      if (!socket->recv(reply, zmq::recv_flags::none)) {
        socket_.reset();
        break;
      }
    }
    return Failure(Failure::Kind::kBadReply, "the reply has more than one frame");
  } catch (const zmq::error_t& error) {
    socket_.reset();
    return Failure(Failure::Kind::kTransport,
                   "request to " + options_.endpoint + " failed: " + error.what());
  } catch (const std::bad_alloc&) {
    socket_.reset();
    return Failure(Failure::Kind::kTransport, "out of memory");
  }
}

Outcome<Reply> Client::call(std::string_view request) {
  Outcome<std::string> text = send(request);
  if (!text) return text.failure();
  return parseReply(*text);
}

Outcome<Reply> Client::callBuilt(const Outcome<std::string>& request) {
  if (!request) return request.failure();
  return call(std::string_view(*request));
}

Outcome<Reply> Client::init() { return call(std::string_view(initRequest())); }

Outcome<Reply> Client::close() { return call(std::string_view(closeRequest())); }

Outcome<Reply> Client::connect(std::string_view name) { return callBuilt(connectRequest(name)); }

Outcome<Reply> Client::query(std::string_view sql, const Fetch& fetch, const Values& values) {
  return callBuilt(queryRequest(sql, fetch, values));
}

Outcome<Reply> Client::batch(std::string_view sql, const std::vector<Values>& rows) {
  return callBuilt(batchRequest(sql, rows));
}

Outcome<Reply> Client::script(std::string_view path) { return callBuilt(scriptRequest(path)); }

}  // namespace velmora::client
