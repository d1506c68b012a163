/*
 * Builds each line whole, then puts it out with write(2). logLine decides on its first call
 * whether lines get a time, then passes its text to writeLine. Callers hear of no failure: a
 * failed write drops the rest of the line.
 */
#include "log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace velmora {
namespace {

bool toTheJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char extra = 0;
  // The conversion into extra must fail: "8:1234" gives 2 and is taken, while "8:1234x" gives 3
  // and is refused.
  if (!stream || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
  struct stat status {};
  return fstat(STDERR_FILENO, &status) == 0 &&
         static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

std::string localTime() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  if (!localtime_r(&now.tv_sec, &local)) return "";
  char seconds[32];
  char offset[8];
  if (std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &local) == 0 ||
      std::strftime(offset, sizeof offset, "%z", &local) != 5) {
    return "";
  }
  char text[64];
  // With 250,999,999 ns and an offset of "+0200" the text ends in ".250+02:00 ": the milliseconds
  // are cut, not rounded.
  std::snprintf(text, sizeof text, "%s.%03ld%.3s:%s ", seconds, now.tv_nsec / 1'000'000, offset,
                offset + 3);
  return text;
}

}  // namespace

void writeLine(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

void logLine(const std::string& line) {
  // Told once: standard error does not change under a running program.
  static const bool stamped = [] {
    tzset();
    return !toTheJournal();
  }();
  writeLine(stamped ? localTime() + line : line);
}

}  // namespace velmora
