#include "service/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;
// Cgroup v1 tells "no limit" as the largest count of pages its counters hold, in bytes: about
// 2^63, depending on the page size. No machine has a quarter of that.
constexpr std::uint64_t kNoV1Limit = std::uint64_t{1} << 61;

std::optional<std::string> readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  text = trimmed(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::uint64_t> lower(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A path of /proc/self/mountinfo, whose spaces, tabs, line breaks and backslashes are written
// as octal escapes.
std::string unescapeMountPath(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i >= 4) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

enum class CgroupVersion { kV1, kV2 };

struct CgroupMount {
  std::string root;  // the cgroup that the mount point shows
  std::string mount_point;
};

// The mounts of the v1 memory hierarchy or of the v2 one.
std::vector<CgroupMount> cgroupMounts(std::string_view mountinfo, CgroupVersion version) {
  std::vector<CgroupMount> mounts;
  for (const std::string_view line : split(mountinfo, '\n')) {
    const std::vector<std::string_view> fields = split(line, ' ');
    // id parent device root mount-point options [optional...] - type source super-options
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const std::vector<std::string_view> options = split(dash[3], ',');
    const bool wanted = version == CgroupVersion::kV2
                            ? type == "cgroup2"
                            : type == "cgroup" && std::find(options.begin(), options.end(),
                                                            "memory") != options.end();
    if (wanted) mounts.push_back({unescapeMountPath(fields[3]), unescapeMountPath(fields[4])});
  }
  return mounts;
}

// The process's cgroup in the v1 memory hierarchy or in the v2 one, from /proc/self/cgroup.
std::optional<std::string> cgroupPath(std::string_view self_cgroup, CgroupVersion version) {
  for (const std::string_view line : split(self_cgroup, '\n')) {
    // hierarchy-id:controllers:path, where the path itself may hold ':'.
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::vector<std::string_view> names = split(controllers, ',');
    const bool wanted = version == CgroupVersion::kV2
                            ? id == "0" && controllers.empty()
                            : std::find(names.begin(), names.end(), "memory") != names.end();
    if (wanted) return std::string(line.substr(second + 1));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> readLimit(const fs::path& directory, CgroupVersion version) {
  if (version == CgroupVersion::kV2) {
    const std::optional<std::string> text = readText(directory / "memory.max");
    if (!text || trimmed(*text) == "max") return std::nullopt;
    return parseNumber(*text);
  }
  const std::optional<std::string> text = readText(directory / "memory.limit_in_bytes");
  const std::optional<std::uint64_t> limit = text ? parseNumber(*text) : std::nullopt;
  if (!limit || *limit >= kNoV1Limit) return std::nullopt;
  return limit;
}

// The lowest limit of the process's cgroup and of every cgroup above it up to the root that the
// mount shows: a parent's limit holds for all of its children together.
std::optional<std::uint64_t> cgroupLimit(const fs::path& root, std::string_view self_cgroup,
                                         std::string_view mountinfo, CgroupVersion version) {
  const std::optional<std::string> path = cgroupPath(self_cgroup, version);
  if (!path) return std::nullopt;
  const std::vector<CgroupMount> mounts = cgroupMounts(mountinfo, version);
  if (mounts.empty()) return std::nullopt;
  // A mount that shows the process's cgroup or one above it; else, where a namespace or a
  // container hides where the process lies, the first, whose limits hold all the same.
  const CgroupMount* mount = &mounts.front();
  std::string_view below;
  for (const CgroupMount& candidate : mounts) {
    const std::string_view base =
        candidate.root == "/" ? std::string_view() : std::string_view(candidate.root);
    if (*path == base || (path->starts_with(base) && (*path)[base.size()] == '/')) {
      mount = &candidate;
      below = std::string_view(*path).substr(base.size());
      break;
    }
  }
  fs::path directory = root / fs::path(mount->mount_point).relative_path();
  std::optional<std::uint64_t> lowest = readLimit(directory, version);
  for (const std::string_view name : split(below, '/')) {
    if (name.empty()) continue;
    directory /= std::string(name);
    lowest = lower(lowest, readLimit(directory, version));
  }
  return lowest;
}

std::optional<std::uint64_t> physicalMemory(std::string_view meminfo) {
  for (const std::string_view line : split(meminfo, '\n')) {
    if (!line.starts_with("MemTotal:")) continue;
    std::string_view figure = trimmed(line.substr(std::string_view("MemTotal:").size()));
    if (!figure.ends_with("kB")) return std::nullopt;
    figure.remove_suffix(2);
    const std::optional<std::uint64_t> kilobytes = parseNumber(figure);
    if (!kilobytes) return std::nullopt;
    return *kilobytes * 1024;
  }
  return std::nullopt;
}

std::uint64_t share(std::uint64_t bytes) { return std::max(kMiB, bytes / kMiB * kMiB); }

}  // namespace

MemoryFacts readMemoryFacts(const fs::path& root, std::optional<std::uint64_t> address_space) {
  MemoryFacts facts;
  facts.address_space = address_space;
  if (const std::optional<std::string> meminfo = readText(root / "proc/meminfo")) {
    facts.physical = physicalMemory(*meminfo);
  }
  const std::optional<std::string> self_cgroup = readText(root / "proc/self/cgroup");
  const std::optional<std::string> mountinfo = readText(root / "proc/self/mountinfo");
  if (self_cgroup && mountinfo) {
    // A host may mount both (v1 for memory, v2 for the rest): whichever sets a limit holds.
    facts.cgroup = lower(cgroupLimit(root, *self_cgroup, *mountinfo, CgroupVersion::kV1),
                         cgroupLimit(root, *self_cgroup, *mountinfo, CgroupVersion::kV2));
  }
  return facts;
}

MemoryFacts readMemoryFacts() {
  std::optional<std::uint64_t> address_space;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    address_space = limit.rlim_cur;
  }
  MemoryFacts facts = readMemoryFacts("/", address_space);
  if (!facts.physical) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
      facts.physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
  }
  return facts;
}

MemoryBudget MemoryBudget::of(const MemoryFacts& facts) {
  MemoryBudget budget;
  const std::optional<std::uint64_t> smallest =
      lower(facts.physical, lower(facts.cgroup, facts.address_space));
  if (!smallest) return budget;
  budget.smallest = *smallest;
  const std::uint64_t half = *smallest / 2;
  budget.request = share(half / 4);
  budget.reply = share(half / 4);
  budget.sqlite_heap = share(half / 2);
  return budget;
}

}  // namespace velmora
