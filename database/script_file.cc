#include "database/script_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/utf8.h"

namespace velmora {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Result unreadable(std::string_view path, std::string_view why) {
  std::string description = "cannot read the script file \"";
  description.append(path).append("\": ").append(why);
  return Result::error(description);
}

}  // namespace

Expected<std::string> readScriptFile(std::string_view path, std::uint64_t max_bytes) {
  if (path.find('\0') != std::string_view::npos) {
    return unreadable(path, "the path contains a NUL character");
  }
  const std::string name(path);
  // Non-blocking, so that naming a FIFO cannot stall the service waiting for a writer.
  FileDescriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return unreadable(path, std::strerror(errno));
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return unreadable(path, std::strerror(errno));
  // Only a regular file has an end: a device or FIFO could be read for ever.
  if (!S_ISREG(status.st_mode)) {
    return unreadable(path, S_ISDIR(status.st_mode) ? "it is a directory" : "not a regular file");
  }
  const auto tooLarge = [&] {
    return unreadable(path, "it is larger than " + describeSize(max_bytes));
  };
  if (static_cast<std::uint64_t>(status.st_size) > max_bytes) return tooLarge();
  std::string text;
  text.reserve(static_cast<std::size_t>(status.st_size));
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(path, std::strerror(errno));
    }
    // The file may be growing while it is read.
    if (static_cast<std::uint64_t>(n) > max_bytes - text.size()) return tooLarge();
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (!protocol::isValidUtf8(text)) return unreadable(path, "it is not valid UTF-8 text");
  // SQLite stops reading SQL at a NUL: what follows it would silently never run.
  if (text.find('\0') != std::string::npos) {
    return unreadable(path, "it contains a NUL character");
  }
  std::size_t out = 0;
  for (std::size_t in = 0; in < text.size(); ++in) {
    if (text[in] == '\r') {
      text[out++] = '\n';
      if (in + 1 < text.size() && text[in + 1] == '\n') ++in;
    } else {
      text[out++] = text[in];
    }
  }
  text.resize(out);
  return text;
}

}  // namespace velmora
