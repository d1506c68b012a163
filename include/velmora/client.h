// A connection to one velmora service: typed calls for its six commands, and raw requests.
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
  Outcome<Reply> callBuilt(const Outcome<std::string>& request);
  // The socket, connected on first use and after a failure; null when connecting failed, with
  // the reason in `connect_failure`.
  zmq::socket_t* socket(std::string& connect_failure);

  Options options_;
  std::unique_ptr<zmq::context_t> own_context_;
  zmq::context_t* context_;
  std::unique_ptr<zmq::socket_t> socket_;
};

}  // namespace velmora::client

#endif  // VELMORA_CLIENT_H_
