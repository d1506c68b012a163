// A connection to one velmora service: typed calls for its six commands, and raw requests.
//
// A call fails at once, rather than at its time limit, where the endpoint tells why no reply
// can come: nothing listens there (kUnreachable), or the security handshake failed, as when a
// gateway refuses this client's key (kRejected). A call that times out, or whose wait a signal
// interrupts (kInterrupted), closes its connection at once, and the service stops a request whose
// client has gone; the request may have run already, though, and behind velmora-gateway, which
// keeps a connection of its own to the service, it runs on. The next call starts on a fresh
// socket, so that a late reply is never taken for its own.
//
// Given several endpoints, those of the nodes of one velmora-node cluster, a call goes to the
// one that answered last and moves on to the next, in turn, only where its request cannot have
// run: nothing answers there (kUnreachable, told before the request could leave), or the node
// answers that the cluster has no leader (protocol::kNoLeaderText). Every round of the endpoints
// that found no leader is followed by a short pause, and all of them share the call's one time
// limit. Any other reply, a time-out, and every other failure are the call's outcome: a request
// that may have run is never sent again. A call that finds nothing answering at any endpoint
// fails with kUnreachable at the end of its round, naming each.
//
// Not thread-safe: use one Client per thread. No call throws; every failure is a Failure.
#ifndef VELMORA_CLIENT_H_
#define VELMORA_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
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
  // The endpoints of the nodes of one cluster, tried in turn as above; when empty, `endpoint`
  // alone is used.
  std::vector<std::string> endpoints{};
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
  // The endpoint that the next call goes to first: the one whose reply the last call returned,
  // and before any reply the first of the options' endpoints (or `endpoint`).
  const std::string& currentEndpoint() const { return endpoints_[current_]; }

 private:
  class Connection;
  using Clock = std::chrono::steady_clock;

  Outcome<Reply> callBuilt(const Outcome<std::string>& request);
  // The connection to endpoints_[at], made on first use, after a failure and after another
  // endpoint's.
  Outcome<Connection*> connection(std::size_t at, bool wait_for_service);
  // One exchange with endpoints_[at]. On failure, `unsent`, when given, tells whether the
  // request certainly never left this client.
  Outcome<std::string> sendTo(std::size_t at, std::string_view request,
                              std::optional<Clock::time_point> deadline, bool wait_for_service,
                              bool* unsent);

  Options options_;
  // Never empty: options_.endpoints, or options_.endpoint alone.
  std::vector<std::string> endpoints_;
  std::size_t current_ = 0;
  // Which endpoint connection_ is to.
  std::size_t connected_to_ = 0;
  std::unique_ptr<zmq::context_t> own_context_;
  zmq::context_t* context_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace velmora::client

#endif  // VELMORA_CLIENT_H_
