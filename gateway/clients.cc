#include "gateway/clients.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace velmora::gateway {
namespace {

namespace fs = std::filesystem;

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

// A change closer than this to the moment it is looked at may be followed by another that
// leaves stat's fields as they were: timestamps come from a coarse clock (a few milliseconds on
// Linux's own file systems, a second or two on some others), and the size can stay the same.
constexpr std::int64_t kUnsettledNs = 3'000'000'000;

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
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
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  bool settled = true;
  std::string signature;
  const auto describe = [&](const fs::path& path) {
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
      // Either way: a clock set back, or another host's, can put a time ahead of ours.
      for (const struct timespec& time : {status.st_mtim, status.st_ctim}) {
        const std::int64_t distance = nanoseconds(now) - nanoseconds(time);
        if (distance < kUnsettledNs && distance > -kUnsettledNs) settled = false;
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
  return settled ? signature : "";
}

}  // namespace velmora::gateway
