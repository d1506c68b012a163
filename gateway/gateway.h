// velmora-gateway's running parts, all of czmq: a zproxy whose frontend is a ROUTER socket with
// CURVE server security and whose backend is a DEALER socket connected to the service, a zauth
// that admits the keys of the clients directory, and an actor of the gateway's own that follows
// that directory and writes the log.
#ifndef VELMORA_GATEWAY_GATEWAY_H_
#define VELMORA_GATEWAY_GATEWAY_H_

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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
  // line. Call once a process, from its main thread, with SIGINT and SIGTERM blocked in it, so
  // that every thread that czmq and libzmq start inherits the mask.
  static keys::Result<std::unique_ptr<Gateway>> start(const Settings& settings);
  // Stops forwarding and removes what the gateway wrote. It can wait for ever when the proxy is
  // blocked on a full queue to a service that is away; the caller bounds it.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // What to log once the frontend listens: what the gateway does, then a line for each file of
  // the clients directory that gives no key.
  const std::vector<std::string>& startLines() const { return start_lines_; }

  struct Parts;

 private:
  explicit Gateway(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
  std::vector<std::string> start_lines_;
};

// Writes `line` and a line break to standard error in one write, so that lines of several
// threads never mix.
void logLine(const std::string& line);

}  // namespace velmora::gateway

#endif  // VELMORA_GATEWAY_GATEWAY_H_
