#include "cli/keys_options.h"

#include <cstdio>
#include <cstdlib>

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
  const auto server = keys::loadPublicCertificate(server_key_file);
  if (!server) return server.failure().reason;
  const auto mine = keys::loadSecretCertificate(key_file);
  if (!mine) return mine.failure().reason;
  options.server_key = server->certificate.public_key;
  options.certificate = mine->certificate;
  return "";
}

int keygen(const std::string& path) {
  const auto written = keys::writeCertificatePair(path);
  if (!written) {
    std::fprintf(stderr, "velmora-cli: %s\n", written.failure().reason.c_str());
    return 2;
  }
  std::printf("%s\n", written->certificate.public_key.c_str());
  return 0;
}

}  // namespace velmora::cli
