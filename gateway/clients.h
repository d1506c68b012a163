// The public keys that velmora-gateway admits: those of the certificates in its clients
// directory.
#ifndef VELMORA_GATEWAY_CLIENTS_H_
#define VELMORA_GATEWAY_CLIENTS_H_

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "keys/keys.h"

namespace velmora::gateway {

struct ClientKey {
  std::string name;  // as keys::KeyFile names it
  std::string file;  // the file it was read from, without its directory
};

struct ClientKeys {
  // By Z85 public key: one entry for each key, however many files hold it; the entry names the
  // first of them in the order of file names.
  std::map<std::string, ClientKey> keys;
  // A line for each file that gives no key, naming the file and why; a file that repeats a key
  // of an earlier one is among them.
  std::vector<std::string> skipped;
};

// The certificates directly in `directory`, in the order of their file names. Hidden files are
// skipped, so that a key file can be written under a hidden name and renamed into place whole;
// so are files named *_secret, which are noted: a client's secret key does not belong there.
// Subdirectories are not read. Fails only when the directory cannot be listed.
keys::Result<ClientKeys> readClientKeys(const std::filesystem::path& directory);

// What stat tells of `directory` and its entries, nanoseconds and inode numbers included: the
// keys can have changed only when this has. Empty when a change could still go unseen by it: an
// entry changed so recently that another change, of the same size, could fall within the
// granularity of the file system's clock and leave every field as it is. An empty signature
// never matches, so the directory is read again at the next look.
std::string directorySignature(const std::filesystem::path& directory);

}  // namespace velmora::gateway

#endif  // VELMORA_GATEWAY_CLIENTS_H_
