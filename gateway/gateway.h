// velmora-gateway's running parts: czmq's zproxy, whose frontend is a ROUTER socket with CURVE
// server security and whose backend is a DEALER socket connected to the service; an actor of
// the gateway's own that answers the frontend's ZAP requests from the keys of the clients
// directory, follows that directory and logs each decision; and one that checks that the
// service answers.
#ifndef VELMORA_GATEWAY_GATEWAY_H_
#define VELMORA_GATEWAY_GATEWAY_H_

#include <filesystem>
#include <memory>
#include <string>

#include "keys/keys.h"

namespace velmora::gateway {

struct Settings {
  std::string listen;
  std::string service;
  std::filesystem::path key_file;
  std::filesystem::path clients;
};

class Gateway {
 public:
  // Everything that can fail at start is checked before the frontend listens; the refusal is one
  // line. Once the frontend listens, logs what the gateway does and a line for each file of the
  // clients directory that gives no key, and starts checking the service. Call once a process,
  // from its main thread, with SIGINT and SIGTERM blocked in it, so that every thread that czmq
  // and libzmq start inherits the mask.
  static keys::Result<std::unique_ptr<Gateway>> start(const Settings& settings);
  // Stops forwarding. It can wait for ever when the proxy is blocked on a full queue to a
  // service that is away, and as long as a check's wait for its reply; the caller bounds it.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  struct Parts;

 private:
  explicit Gateway(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace velmora::gateway

#endif  // VELMORA_GATEWAY_GATEWAY_H_
