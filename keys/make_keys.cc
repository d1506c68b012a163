// velmora_make_keys PATH [NAME]: writes a new key pair as PATH and PATH_secret with the key files
// library, and prints the public key. A stand-in, not installed, until velmora-cli makes keys.
#include <cstdio>

#include "keys/keys.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: velmora_make_keys PATH [NAME]\n");
    return 2;
  }
  const auto written = velmora::keys::writeCertificatePair(argv[1], argc == 3 ? argv[2] : "");
  if (!written) {
    std::fprintf(stderr, "velmora_make_keys: %s\n", written.failure().reason.c_str());
    return 1;
  }
  std::printf("%s\n", written->certificate.public_key.c_str());
  return 0;
}
