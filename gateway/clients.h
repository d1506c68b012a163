// The public keys that velmora-gateway admits: those of the certificates in its clients
// directory, and the copy of them that czmq's zauth reads.
#ifndef VELMORA_GATEWAY_CLIENTS_H_
#define VELMORA_GATEWAY_CLIENTS_H_

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keys/keys.h"

namespace velmora::gateway {

struct ClientKey {
  std::string name;  // as keys::KeyFile names it
  std::string file;  // the file it was read from, without its directory
};

struct ClientKeys {
  // By Z85 public key: one entry for each key, however many files hold it.
  std::map<std::string, ClientKey> keys;
  // A line for each file that gives no key, naming the file and why.
  std::vector<std::string> skipped;
};

// The certificates directly in `directory`, in the order of their file names. As czmq's store
// does, hidden files are skipped, and so are files named *_secret, which are noted: a client's
// secret key does not belong there. Subdirectories are not read. Fails only when the directory
// cannot be listed.
keys::Result<ClientKeys> readClientKeys(const std::filesystem::path& directory);

// What stat tells of `directory` and its entries, nanoseconds and inode numbers included: the
// keys can have changed only when this has.
std::string directorySignature(const std::filesystem::path& directory);

// A directory of the gateway's own, which zauth's certificate store is pointed at, holding one
// public certificate for each admitted key and nothing else.
//
// The store is not pointed at the clients directory itself because of how czmq 4.2 reads one:
// two files with the same key end the process on an assertion (zcertstore_insert); the metadata
// of an admitted certificate is copied into a 512-byte buffer unchecked (zauth), so a long one
// overflows it; and a change is seen only when the number of files, their total size or the
// newest modification time in whole seconds differs, so a key file replaced by another of the
// same size within the second of the last look stays admitted. Here every key has one file,
// named after the key, without metadata, and the store is made afresh after each change.
class KeyMirror {
 public:
  // In $TMPDIR or /tmp, private to the process's user.
  static keys::Result<std::unique_ptr<KeyMirror>> create();
  // Removes the directory and its files.
  ~KeyMirror();
  KeyMirror(const KeyMirror&) = delete;
  KeyMirror& operator=(const KeyMirror&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Makes the directory hold exactly the keys of `keys`. Each file is written under a hidden
  // name, which the store skips, and renamed into place whole. Returns "" or why it failed.
  std::string update(const ClientKeys& keys);

 private:
  explicit KeyMirror(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace velmora::gateway

#endif  // VELMORA_GATEWAY_CLIENTS_H_
