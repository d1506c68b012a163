// How much memory one request may make the service take, derived once at start from what the
// system lets the process have. Nothing else sets it: the service reads no configuration.
//
// The budget is half the smallest of physical memory, the memory limit of the process's
// cgroup and its address-space limit. Of that half, a quarter bounds the request frame, a
// quarter the reply, and the other half SQLite's heap, so that the largest request, its reply
// and SQLite's work on it fit in the budget together. The other half of the smallest limit is
// left for what no share counts: the process's code, stacks and allocator arenas (some 100 MB
// of address space), a large reply that ZeroMQ is still sending when the next request is read,
// the allocator's own waste, and, where the limit is the machine's memory, the other programs
// of the host.
#ifndef VELMORA_SERVICE_MEMORY_BUDGET_H_
#define VELMORA_SERVICE_MEMORY_BUDGET_H_

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmora {

// The limits the system sets on the process's memory, in bytes; none for a limit that is not
// set or cannot be read.
struct MemoryFacts {
  // MemTotal of /proc/meminfo.
  std::optional<std::uint64_t> physical;
  // The lowest memory limit of the process's cgroup and of the cgroups above it that can be
  // seen: memory.limit_in_bytes under cgroup v1, memory.max under v2.
  std::optional<std::uint64_t> cgroup;
  // RLIMIT_AS, when finite.
  std::optional<std::uint64_t> address_space;
};

// The facts as the files under `root` tell them: root/proc/meminfo, root/proc/self/cgroup and
// root/proc/self/mountinfo, whose mount points are taken under `root` as well. `address_space`
// is passed through. A test points `root` at a tree of its own.
MemoryFacts readMemoryFacts(const std::filesystem::path& root,
                            std::optional<std::uint64_t> address_space);

// The facts of this process: the system's own /proc and /sys, and getrlimit.
MemoryFacts readMemoryFacts();

struct MemoryBudget {
  // A share that nothing bounds.
  static constexpr std::uint64_t kUnbounded = UINT64_MAX;

  // The smallest of the facts, kUnbounded when there is none.
  std::uint64_t smallest = kUnbounded;
  // The largest request frame taken; ZeroMQ drops the connection of a peer that sends more.
  std::uint64_t request = kUnbounded;
  // The largest reply; a longer one stops there and becomes an error reply.
  std::uint64_t reply = kUnbounded;
  // What SQLite may hold on its heap at once.
  std::uint64_t sqlite_heap = kUnbounded;

  // The shares of the header's comment, each rounded down to a whole MiB and at least 1 MiB.
  static MemoryBudget of(const MemoryFacts& facts);
};

}  // namespace velmora

#endif  // VELMORA_SERVICE_MEMORY_BUDGET_H_
