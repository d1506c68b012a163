// A connection to one velmora service: typed calls for its six commands, and raw requests.
//
// A call fails at once, rather than at its time limit, where the endpoint tells why no reply
// can come: nothing listens there (kUnreachable), or the security handshake failed, as when a
// gateway refuses this client's key (kRejected). A call that times out, or whose wait a signal
// interrupts (kInterrupted), may still run on the service: the next call starts on a fresh
// socket, so that a late reply is never taken for its own.
//
// Not thread-safe: use one Client per thread. No call throws; every failure is a Failure.
#ifndef VELMORA_CLIENT_H_
#define VELMORA_CLIENT_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "velmora/failure.h"
#include "velmora/reply.h"
#include "velmora/request.h"

namespace velmora::client {

inline constexpr std::string_view kDefaultEndpoint = "tcp://localhost:3000";

// A CURVE key pair, each key the 40-character Z85 text of its 32 bytes.
struct Certificate {
  std::string public_key;
  std::string secret_key;
};

struct Options {
  std::string endpoint = std::string(kDefaultEndpoint);
  // How long a call waits for its reply; zero or less waits without a limit.
  std::chrono::milliseconds timeout{5000};
  // The public key (Z85) of the server at `endpoint`, for a server that speaks CURVE, as
  // velmora-gateway does: the connection is then encrypted, the server must hold the matching
  // secret key, and `certificate`, this client's own keys, must be one the server admits.
  // Empty: plain text, as the service itself speaks.
  std::string server_key{};
  Certificate certificate{};
  // Whether a call waits, within its time limit, where nothing listens at `endpoint` yet, as
  // for a service that is still starting; otherwise it fails at once with kUnreachable.
  bool wait_for_service = false;
};

class Client {
 public:
  // With a messaging context of its own.
  explicit Client(Options options = {});
  // On `context`, which must outlive the client: an inproc:// endpoint is reached only from
  // the context it was bound on.
  Client(zmq::context_t& context, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Outcome<Reply> init();
  Outcome<Reply> close();
  Outcome<Reply> connect(std::string_view name);
  Outcome<Reply> query(std::string_view sql, const Fetch& fetch, const Values& values = {});
  Outcome<Reply> batch(std::string_view sql, const std::vector<Values>& rows);
  Outcome<Reply> script(std::string_view path);

  // Sends `request` as it stands and reads its reply.
  Outcome<Reply> call(std::string_view request);
  // Sends `request` as it stands and returns the reply's text unread.
  Outcome<std::string> send(std::string_view request);

  const Options& options() const { return options_; }

 private:
  class Connection;

  Outcome<Reply> callBuilt(const Outcome<std::string>& request);
  // The connection, made on first use and after a failure.
  Outcome<Connection*> connection();

  Options options_;
  std::unique_ptr<zmq::context_t> own_context_;
  zmq::context_t* context_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace velmora::client

#endif  // VELMORA_CLIENT_H_
