// What the node's memory budget gives each of its parts. The engine holds every database in
// memory, with its write-ahead log and the entries of its own log that carry the changes: about
// two and a half times the databases' size while they grow, measured here, and a value passes
// through about six copies of itself on the leader's engine. So the databases together get an
// eighth of the smallest memory limit, and a request frame a sixty-fourth, at most 32 MiB: a
// transaction that changes more than about 40 MiB fails in the engine in any case.
#ifndef VELMORA_NODE_LIMITS_H_
#define VELMORA_NODE_LIMITS_H_

#include <cstddef>
#include <cstdint>

#include "service/memory_budget.h"

namespace velmora::node {

struct NodeLimits {
  // What the databases may hold together, in bytes.
  std::uint64_t databases = MemoryBudget::kUnbounded;
  // The largest request frame taken from a client or a node.
  std::uint64_t request = MemoryBudget::kUnbounded;
  // The largest reply.
  std::size_t reply = SIZE_MAX;
  // The largest sQuery script file: its text travels to the leader in a frame.
  std::uint64_t script_file = MemoryBudget::kUnbounded;
};

NodeLimits nodeLimits(const MemoryBudget& budget);

}  // namespace velmora::node

#endif  // VELMORA_NODE_LIMITS_H_
