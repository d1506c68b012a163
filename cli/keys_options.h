// The CURVE keys of velmora-cli: making a pair (keygen), and the keys a connection to
// velmora-gateway takes, from the options or, where those are absent, the environment.
#ifndef VELMORA_CLI_KEYS_OPTIONS_H_
#define VELMORA_CLI_KEYS_OPTIONS_H_

#include <string>

#include "velmora/client.h"

namespace velmora::cli {

// The environment's stand-ins for --endpoint, --server-key and --key, so that scripts need not
// repeat them.
inline constexpr const char* kEndpointVariable = "VELMORA_ENDPOINT";
inline constexpr const char* kServerKeyVariable = "VELMORA_SERVER_KEY";
inline constexpr const char* kKeyVariable = "VELMORA_KEY";

// `option` when it was given, otherwise the environment's `variable` when set and not empty,
// otherwise `fallback`.
std::string optionOrEnvironment(const std::string& option, const char* variable,
                                const std::string& fallback = "");

// Sets `options`' server key from the public certificate file `server_key_file` (a secret
// certificate is refused there) and its certificate from the secret certificate file
// `key_file`. Both or neither must be given.
// Returns why they cannot be used, or "" when they can.
std::string applyKeyFiles(client::Options& options, const std::string& server_key_file,
                          const std::string& key_file);

// Writes a new key pair as `path` (the public certificate) and `path`_secret (mode 0600),
// refusing to overwrite either, and prints the public key. Returns the exit status.
int keygen(const std::string& path);

}  // namespace velmora::cli

#endif  // VELMORA_CLI_KEYS_OPTIONS_H_
