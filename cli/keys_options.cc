/*
 * Settles which keys a connection uses and makes new pairs of them. optionOrEnvironment() picks
 * one setting from its three sources; applyKeyFiles() loads two certificate files and puts what a
 * connection needs into the client's options, reporting a failure as text; keygen() prints its
 * outcome and returns an exit status instead.
 */
#include "cli/keys_options.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "keys/keys.h"

namespace velmora::cli {

std::string optionOrEnvironment(const std::string& option, const char* variable,
                                const std::string& fallback) {
  if (!option.empty()) return option;
  const char* value = std::getenv(variable);
  return value && *value ? std::string(value) : fallback;
}

std::string applyKeyFiles(client::Options& options, const std::string& server_key_file,
                          const std::string& key_file) {
  if (server_key_file.empty() && key_file.empty()) return "";
  if (server_key_file.empty()) {
    return "--key needs --server-key too (or " + std::string(kServerKeyVariable) +
           "): the public certificate of the server";
  }
  if (key_file.empty()) {
    return "--server-key needs --key too (or " + std::string(kKeyVariable) +
           "): this client's secret certificate";
  }
  // Both files are loaded before `options` is touched, so a return with a reason leaves it as it
  // was.
  const auto server = keys::loadPublicCertificate(server_key_file);
  if (!server) return server.failure().reason;
  if (server->holds_secret_key) {
    // The server's secret key has no business on a client, and a client's own secret
    // certificate here means the two files were swapped.
    constexpr std::string_view kSuffix = "_secret";
    std::string public_file;
    // The size test keeps a file called just "_secret" from being suggested as an empty path. For
    // "gw.cert_secret" the message ends in ", gw.cert".
    if (server_key_file.ends_with(kSuffix) && server_key_file.size() > kSuffix.size()) {
      public_file = ", " + server_key_file.substr(0, server_key_file.size() - kSuffix.size());
    }
    return server_key_file +
           ": a secret certificate, given as the server key: give the server's public "
           "certificate" +
           (public_file.empty() ? " (the file without _secret)" : public_file);
  }
  const auto mine = keys::loadSecretCertificate(key_file);
  if (!mine) return mine.failure().reason;
  options.server_key = server->certificate.public_key;
  options.certificate = mine->certificate;
  return "";
}

int keygen(const std::string& path) {
  // Standard output gets the public key alone and a failure goes to stderr, so a script can
  // capture the key.
  const auto written = keys::writeCertificatePair(path);
  if (!written) {
    std::fprintf(stderr, "velmora-cli: %s\n", written.failure().reason.c_str());
    return 2;
  }
  std::printf("%s\n", written->certificate.public_key.c_str());
  return 0;
}

}  // namespace velmora::cli
