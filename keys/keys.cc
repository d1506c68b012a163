#include "keys/keys.h"

#include <czmq.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "keys/keys_internal.h"

namespace velmora::keys {
namespace {

// A certificate is a few hundred bytes; anything much larger is some other file.
constexpr std::size_t kMaxCertificateSize = 64 * 1024;

struct ConfigDeleter {
  void operator()(zconfig_t* config) const { zconfig_destroy(&config); }
};
using Config = std::unique_ptr<zconfig_t, ConfigDeleter>;

struct CertDeleter {
  void operator()(zcert_t* cert) const { zcert_destroy(&cert); }
};
using Cert = std::unique_ptr<zcert_t, CertDeleter>;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string systemError(const std::filesystem::path& file, int error) {
  return file.string() + ": " + std::strerror(error);
}

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

struct FileText {
  std::string text;
  mode_t mode = 0;  // of the very file read: taken from the open descriptor, not the name
};

// The whole of `file`.
Result<FileText> readCertificateFile(const std::filesystem::path& file) {
  // O_NONBLOCK: a FIFO put in place of a key file must not hang the reader.
  Descriptor fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return Refusal{systemError(file, errno)};
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) return Refusal{systemError(file, errno)};
  if (!S_ISREG(status.st_mode)) return Refusal{file.string() + ": not a regular file"};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Refusal{systemError(file, errno)};
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxCertificateSize) {
      return Refusal{file.string() + ": too large to be a certificate"};
    }
  }
  return FileText{std::move(text), status.st_mode};
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x80 && std::isalnum(u)) || std::strchr("$-_@.&+/", c) != nullptr;
}

// Only white space, or a comment, from `at` to the end of the line.
bool endsClean(std::string_view line, std::size_t at) {
  for (; at < line.size(); ++at) {
    if (line[at] == '#') return true;
    if (!isSpace(line[at])) return false;
  }
  return true;
}

// The number of the first line that zconfig's reader would refuse, or 0 when it takes them all.
// zconfig reports what it refuses with printf on standard output, which is a program's data
// channel; screening with its own rules first keeps a file that is no certificate from writing
// there. The rules are those of zconfig_chunk_load in czmq 4.2: indents of four spaces, one level
// deeper at most than the line before, names of [A-Za-z0-9$-_@.&+/] that neither begin nor end
// with "/", then nothing, "= value", or "= "quoted value"", and a comment after.
int firstRefusedLine(std::string_view text) {
  int line_number = 0;
  int previous_level = -1;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    ++line_number;
    std::size_t at = 0;
    while (at < line.size() && line[at] == ' ') ++at;
    if (at % 4 != 0) return line_number;
    const int level = static_cast<int>(at / 4);
    const std::size_t name_start = at;
    while (at < line.size() && isNameChar(line[at])) ++at;
    const std::string_view name = line.substr(name_start, at - name_start);
    if (name.empty()) {
      if (!endsClean(line, at)) return line_number;
      continue;
    }
    if (name.front() == '/' || name.back() == '/') return line_number;
    while (at < line.size() && isSpace(line[at])) ++at;
    if (at < line.size() && line[at] == '=') {
      ++at;
      while (at < line.size() && isSpace(line[at])) ++at;
      if (at < line.size() && (line[at] == '"' || line[at] == '\'')) {
        const std::size_t close = line.find(line[at], at + 1);
        if (close == std::string_view::npos || !endsClean(line, close + 1)) return line_number;
      }
    } else if (!endsClean(line, at)) {
      return line_number;
    }
    if (level > previous_level + 1) return line_number;
    previous_level = level;
  }
  return 0;
}

std::optional<std::string> z85Key(const char* text) {
  std::uint8_t bytes[32];
  if (!text || std::strlen(text) != 40 || !zmq_z85_decode(bytes, text)) return std::nullopt;
  return std::string(text);
}

Result<KeyFile> parseCertificate(const std::filesystem::path& file, const FileText& contents,
                                 bool secret) {
  const std::string& text = contents.text;
  const std::string not_certificate = file.string() + ": not a CURVE certificate";
  if (text.find('\0') != std::string::npos) return Refusal{not_certificate};
  if (const int line = firstRefusedLine(text); line != 0) {
    return Refusal{not_certificate + " (line " + std::to_string(line) + ")"};
  }
  Config root(zconfig_str_load(text.c_str()));
  if (!root) return Refusal{not_certificate};
  const std::optional<std::string> public_key =
      z85Key(zconfig_get(root.get(), "/curve/public-key", nullptr));
  if (!public_key) {
    return Refusal{not_certificate + ": no curve/public-key of 40 Z85 characters"};
  }
  KeyFile key;
  key.certificate.public_key = *public_key;
  const char* secret_text = zconfig_get(root.get(), "/curve/secret-key", nullptr);
  key.holds_secret_key = secret_text != nullptr;
  if (secret) {
    if (!secret_text) {
      return Refusal{file.string() + ": a public certificate, with no secret key"};
    }
    // Told once the file is known to hold a secret key, so that a public certificate given in
    // its place is named as such; nothing of the key has left the function by then.
    if ((contents.mode & 077) != 0) {
      return Refusal{file.string() + ": a secret key that group or others may use (mode " +
                     octalMode(contents.mode) + "): allow only its owner, chmod 600 " +
                     file.string()};
    }
    const std::optional<std::string> secret_key = z85Key(secret_text);
    if (!secret_key) {
      return Refusal{file.string() + ": its curve/secret-key is not 40 Z85 characters"};
    }
    char derived[41];
    if (zmq_curve_public(derived, secret_key->c_str()) != 0 || *public_key != derived) {
      return Refusal{file.string() + ": its public key does not belong to its secret key"};
    }
    key.certificate.secret_key = *secret_key;
  }
  const char* name = zconfig_get(root.get(), "/metadata/name", nullptr);
  key.name = name && *name ? std::string(name) : file.filename().string();
  return key;
}

Result<KeyFile> load(const std::filesystem::path& file, bool secret) {
  Result<FileText> contents = readCertificateFile(file);
  if (!contents) return Refusal{contents.failure().reason};
  return parseCertificate(file, *contents, secret);
}

// Moves `from` to `to` unless `to` exists, atomically.
int placeNew(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a hard link fails just as well when `to` exists.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
}

// A directory of our own beside the key files, and what is left in it, removed when done.
class PrivateDirectory {
 public:
  explicit PrivateDirectory(const std::filesystem::path& beside) {
    std::string name = ".";
    name += beside.filename().string();
    name += ".XXXXXX";
    const std::filesystem::path directory =
        beside.parent_path().empty() ? std::filesystem::path(".") : beside.parent_path();
    std::string pattern = directory / name;
    if (mkdtemp(pattern.data())) {
      path_ = pattern;
    } else {
      error_ = errno;
    }
  }
  ~PrivateDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  int error() const { return error_; }

 private:
  std::filesystem::path path_;
  int error_ = 0;
};

bool present(const std::filesystem::path& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

}  // namespace

std::filesystem::path secretPath(const std::filesystem::path& path) {
  return path.string() + "_secret";
}

Result<KeyFile> loadSecretCertificate(const std::filesystem::path& file) {
  return load(file, true);
}

Result<KeyFile> loadPublicCertificate(const std::filesystem::path& file) {
  return load(file, false);
}

Result<KeyFile> writeCertificatePair(const std::filesystem::path& path, std::string_view name) {
  if (path.filename().empty()) return Refusal{"a key file needs a file name: " + path.string()};
  // zcert writes the name between double quotes and a line per item.
  for (const char c : name) {
    if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Refusal{"a key's name may hold no double quote and no control character"};
    }
  }
  const std::filesystem::path secret = secretPath(path);
  for (const std::filesystem::path& target : {path, secret}) {
    if (present(target)) {
      return Refusal{target.string() + ": exists, and a key file is never overwritten"};
    }
  }
  PrivateDirectory scratch(path);
  if (scratch.path().empty()) {
    return Refusal{
        systemError(path.parent_path().empty() ? "." : path.parent_path(), scratch.error())};
  }
  const std::filesystem::path new_public = scratch.path() / "key";
  const std::filesystem::path new_secret = secretPath(new_public);

  Cert cert(zcert_new());
  if (!cert) return Refusal{"no CURVE key pair could be made"};
  if (!name.empty()) zcert_set_meta(cert.get(), "name", "%s", std::string(name).c_str());
  // zcert_save narrows the umask around the secret file itself, but restores it only when the
  // old one was not 0; the scratch directory is ours alone either way.
  const mode_t old_umask = umask(077);
  const int saved = zcert_save(cert.get(), new_public.c_str());
  umask(old_umask);
  if (saved != 0 || chmod(new_secret.c_str(), 0600) != 0 || chmod(new_public.c_str(), 0644) != 0) {
    return Refusal{"cannot write key files in " + scratch.path().parent_path().string()};
  }
  // zconfig ignores the errors of writing and closing; reading back tells whether both files are
  // whole.
  Result<KeyFile> written_secret = loadSecretCertificate(new_secret);
  Result<KeyFile> written_public = loadPublicCertificate(new_public);
  if (!written_secret || !written_public ||
      written_secret->certificate.public_key != zcert_public_txt(cert.get()) ||
      written_secret->certificate.secret_key != zcert_secret_txt(cert.get()) ||
      written_public->certificate.public_key != zcert_public_txt(cert.get())) {
    return Refusal{"the key files written in " + scratch.path().parent_path().string() +
                   " do not read back whole"};
  }

  // Either file may have appeared since the check above; the move itself refuses it then.
  if (std::optional<Refusal> refused = internal::placePair(new_public, path)) return *refused;
  KeyFile key = std::move(written_secret).value();
  key.name = name.empty() ? path.filename().string() : std::string(name);
  return key;
}

namespace internal {

std::optional<Refusal> placePair(const std::filesystem::path& written,
                                 const std::filesystem::path& path) {
  const auto refusal = [](const std::filesystem::path& file, int error) {
    return Refusal{error == EEXIST ? file.string() + ": exists, and a key file is never overwritten"
                                   : systemError(file, error)};
  };
  const std::filesystem::path secret = secretPath(path);
  if (const int error = placeNew(secretPath(written), secret); error != 0) {
    return refusal(secret, error);
  }
  if (const int error = placeNew(written, path); error != 0) {
    unlink(secret.c_str());
    return refusal(path, error);
  }
  return std::nullopt;
}

}  // namespace internal
}  // namespace velmora::keys
