// What the kernel tells of a process's memory, for tests and benchmarks that watch the service.
#ifndef VELMORA_TESTS_PROC_STATUS_H_
#define VELMORA_TESTS_PROC_STATUS_H_

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::test {

// The figure `name` of /proc/PID/status in kilobytes, such as VmRSS (resident now) or VmHWM
// (the most resident so far); none when the process or the line is not there.
inline std::optional<long> statusKilobytes(int pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace velmora::test

#endif  // VELMORA_TESTS_PROC_STATUS_H_
