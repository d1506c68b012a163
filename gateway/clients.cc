#include "gateway/clients.h"

#include <czmq.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>

namespace velmora::gateway {
namespace {

namespace fs = std::filesystem;

struct CertDeleter {
  void operator()(zcert_t* cert) const { zcert_destroy(&cert); }
};

// The names of the entries of `directory`, sorted; false when it cannot be listed.
bool listDirectory(const fs::path& directory, std::vector<std::string>& names, int& error) {
  std::error_code failure;
  fs::directory_iterator entries(directory, failure);
  for (; !failure && entries != fs::directory_iterator(); entries.increment(failure)) {
    names.push_back(entries->path().filename().string());
  }
  if (failure) {
    error = failure.value();
    return false;
  }
  std::sort(names.begin(), names.end());
  return true;
}

// The mirror's name for a key: its 32 bytes in hexadecimal, which no "_secret" suffix or hidden
// name can clash with.
std::string mirrorName(const std::string& z85) {
  std::uint8_t bytes[32];
  if (!zmq_z85_decode(bytes, z85.c_str())) return "";
  std::string name;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t byte : bytes) {
    name += kDigits[byte >> 4];
    name += kDigits[byte & 15];
  }
  return name;
}

}  // namespace

keys::Result<ClientKeys> readClientKeys(const fs::path& directory) {
  std::vector<std::string> names;
  int error = 0;
  if (!listDirectory(directory, names, error)) {
    return keys::Refusal{directory.string() + ": " + std::strerror(error)};
  }
  ClientKeys result;
  for (const std::string& name : names) {
    if (name.starts_with(".")) continue;
    const fs::path file = directory / name;
    if (name.ends_with("_secret")) {
      result.skipped.push_back(file.string() +
                               ": skipped, a secret certificate does not belong among the clients");
      continue;
    }
    std::error_code failure;
    if (fs::is_directory(file, failure)) {
      result.skipped.push_back(file.string() + ": skipped, subdirectories are not read");
      continue;
    }
    keys::Result<keys::KeyFile> key = keys::loadPublicCertificate(file);
    if (!key) {
      result.skipped.push_back(key.failure().reason + ": skipped");
      continue;
    }
    const auto [held, inserted] =
        result.keys.try_emplace(key->certificate.public_key, ClientKey{key->name, name});
    if (!inserted) {
      result.skipped.push_back(file.string() + ": skipped, the same key as " + held->second.file);
    }
  }
  return result;
}

std::string directorySignature(const fs::path& directory) {
  std::string signature;
  const auto describe = [&signature](const fs::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
      signature += '?';
      signature += std::to_string(errno);
    } else {
      for (const long long number :
           {static_cast<long long>(status.st_dev), static_cast<long long>(status.st_ino),
            static_cast<long long>(status.st_mode), static_cast<long long>(status.st_size),
            static_cast<long long>(status.st_mtim.tv_sec),
            static_cast<long long>(status.st_mtim.tv_nsec),
            static_cast<long long>(status.st_ctim.tv_sec),
            static_cast<long long>(status.st_ctim.tv_nsec)}) {
        signature += std::to_string(number) + ",";
      }
    }
    signature += '\n';
  };
  describe(directory);
  std::vector<std::string> names;
  int error = 0;
  if (!listDirectory(directory, names, error))
    return signature + "unlisted " + std::to_string(error);
  for (const std::string& name : names) {
    signature += name + "/";
    describe(directory / name);
  }
  return signature;
}

keys::Result<std::unique_ptr<KeyMirror>> KeyMirror::create() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "velmora-gateway-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    return keys::Refusal{"cannot make a directory for the client keys like " + pattern + ": " +
                         std::strerror(errno)};
  }
  return std::unique_ptr<KeyMirror>(new KeyMirror(pattern));
}

KeyMirror::~KeyMirror() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string KeyMirror::update(const ClientKeys& keys) {
  std::set<std::string> wanted;
  for (const auto& entry : keys.keys) {
    if (const std::string name = mirrorName(entry.first); !name.empty()) wanted.insert(name);
  }
  // Keys that go are removed before new ones are written, so that a failure half-way never
  // leaves a removed key admitted.
  std::vector<std::string> present;
  int error = 0;
  if (!listDirectory(path_, present, error)) return path_.string() + ": " + std::strerror(error);
  for (const std::string& name : present) {
    if (!wanted.contains(name) && unlink((path_ / name).c_str()) != 0 && errno != ENOENT) {
      return "cannot remove " + (path_ / name).string() + ": " + std::strerror(errno);
    }
  }
  for (const auto& entry : keys.keys) {
    const std::string name = mirrorName(entry.first);
    if (name.empty() || std::binary_search(present.begin(), present.end(), name)) continue;
    std::uint8_t public_bytes[32];
    const std::uint8_t no_secret[32] = {};
    zmq_z85_decode(public_bytes, entry.first.c_str());
    std::unique_ptr<zcert_t, CertDeleter> cert(zcert_new_from(public_bytes, no_secret));
    const fs::path file = path_ / name;
    const fs::path hidden = path_ / ("." + name);
    if (zcert_save_public(cert.get(), hidden.c_str()) != 0 ||
        rename(hidden.c_str(), file.c_str()) != 0) {
      const int failure = errno;
      unlink(hidden.c_str());
      return "cannot write " + file.string() + ": " + std::strerror(failure);
    }
  }
  return "";
}

}  // namespace velmora::gateway
