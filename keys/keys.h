// CURVE key files in the format of czmq's zcert, which pyzmq's zmq.auth reads and writes as well:
// a public certificate at PATH and a secret certificate, holding both keys, at PATH_secret. Both
// are ZPL text; the keys are the 40-character Z85 texts that the client library takes.
//
// Nothing here throws or prints: every function returns its value or a one-line reason.
#ifndef VELMORA_KEYS_KEYS_H_
#define VELMORA_KEYS_KEYS_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "velmora/client.h"

namespace velmora::keys {

// Why there is no value: one line, for a person, naming the file.
struct Refusal {
  std::string reason;
};

// A value, or why there is none.
template <typename T>
using Result = client::Outcome<T, Refusal>;

struct KeyFile {
  // For a public certificate, secret_key is empty.
  client::Certificate certificate;
  // What logs call the key: the certificate's metadata "name" if it has one, else the file's
  // name (without its directory).
  std::string name;
  // Whether the file holds a secret key, which loadPublicCertificate tells without keeping it.
  bool holds_secret_key = false;
};

// The certificate in `file` with both its keys. Refused: a file that group or others may read or
// write (as ssh refuses such a private key), one that is not a regular file or no certificate,
// one without a secret key (a public certificate), and one whose public key is not the secret
// key's. The file named is the file read: unlike zcert_load, nothing is looked for at
// FILE_secret.
Result<KeyFile> loadSecretCertificate(const std::filesystem::path& file);

// The public key of the certificate in `file`, public or secret (the secret key, if any, is not
// kept). The file's permissions do not matter.
Result<KeyFile> loadPublicCertificate(const std::filesystem::path& file);

// Makes a new key pair and writes it as the public certificate `path` (mode 0644) and the secret
// certificate `path`_secret (mode 0600), with `name` as metadata "name" when it is not empty.
// Neither file is ever overwritten: if either exists, nothing is written. The files are made in
// a private directory beside them and moved into place whole, so that no reader ever sees a
// partial file or a secret key with wider permissions. Changes the process's umask for a moment:
// call it while no other thread creates files.
Result<KeyFile> writeCertificatePair(const std::filesystem::path& path, std::string_view name = {});

// The secret certificate's path for the public certificate at `path`.
std::filesystem::path secretPath(const std::filesystem::path& path);

}  // namespace velmora::keys

#endif  // VELMORA_KEYS_KEYS_H_
