#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "database/connection.h"
#include "database/database.h"
#include "database/statement.h"
#include "database/utf8.h"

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

// Reads the script file at `path` whole into `text`, with CR LF and lone CR made LF.
Result readScript(std::string_view path, std::string& text) {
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
  text.clear();
  text.reserve(static_cast<std::size_t>(status.st_size));
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(path, std::strerror(errno));
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (!isValidUtf8(text)) return unreadable(path, "it is not valid UTF-8 text");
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
  return Result::success();
}

}  // namespace

Result Database::runMany(std::string_view sql, BatchRows& values) {
  PreparedStatement statement;
  Result failure = Result::success();
  Connection* connection = prepare(sql, statement, failure);
  if (!connection) return failure;
  sqlite3* db = connection->handle();
  const bool change = isChangeStatement(sql);
  const int placeholders = sqlite3_bind_parameter_count(statement.get());
  const auto most = static_cast<std::size_t>(placeholders);
  for (std::size_t number = 1, given; (given = values.next(row_, most)) > 0; ++number) {
    if (Result r = connection->implicitBegin(change); r.isError()) return r;
    if (given != most) {
      return Result::error("row " + std::to_string(number) + ": " +
                           describeCountMismatch(given, placeholders));
    }
    if (Result r = bindTexts(db, statement.get(), row_); r.isError()) return r;
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) return Result::error("a batch statement must not return rows");
    if (rc != SQLITE_DONE) return connection->sqliteError();
    sqlite3_reset(statement.get());
  }
  if (Result r = connection->commit(); r.isError()) return r;
  statement.keep();
  return Result::success();
}

Result Database::runScript(std::string_view sqlScript) {
  std::string text;
  if (Result r = readScript(sqlScript, text); r.isError()) return r;
  Result failure = Result::success();
  Connection* connection = open(failure);
  if (!connection) return failure;
  sqlite3* db = connection->handle();
  // A script may change anything that kept statements were compiled under.
  connection->statements().clear();
  if (Result r = connection->commit(); r.isError()) return r;

  const char* next = text.c_str();
  const char* const end = next + text.size();
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // The text holds no NUL but its terminator: with -1, SQLite measures each statement against
    // its length limit rather than all the rest of the script.
    const int rc = sqlite3_prepare_v2(db, next, -1, &raw, &tail);
    Statement statement(raw);
    if (rc != SQLITE_OK) return connection->sqliteError();
    if (tail <= next) break;
    next = tail;
    if (!statement) continue;  // white space or a comment
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
    }
    if (step != SQLITE_DONE) return connection->sqliteError();
  }
  return connection->commit();
}

}  // namespace velmora
