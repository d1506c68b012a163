/*
 * Turns the memory budget into byte limits for databases, requests, replies and script files.
 * Without a memory limit, requests and scripts are still capped.
 */
#include "node/limits.h"

#include <algorithm>

namespace velmora::node {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kLargestRequest = 32 * kMiB;
// What a forwarded script's frame holds beside its text.
constexpr std::uint64_t kForwardOverhead = 64 * 1024;

// Rounds down to whole MiB, but to no less than one, so that taking kForwardOverhead from a
// request limit cannot wrap below zero.
std::uint64_t wholeMiB(std::uint64_t bytes) { return std::max(kMiB, bytes / kMiB * kMiB); }

}  // namespace

NodeLimits nodeLimits(const MemoryBudget& budget) {
  NodeLimits limits;
  if (budget.smallest == MemoryBudget::kUnbounded) {
    limits.request = kLargestRequest;
    limits.script_file = kLargestRequest - kForwardOverhead;
    return limits;
  }
  limits.databases = wholeMiB(budget.smallest / 8);
  // With 1 GiB the databases get 128 MiB and a request 16 MiB.
  limits.request = std::min(kLargestRequest, wholeMiB(budget.smallest / 64));
  limits.reply = budget.reply >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(budget.reply);
  limits.script_file = std::min<std::uint64_t>(
      limits.request - kForwardOverhead,
      limits.reply > kForwardOverhead ? limits.reply - kForwardOverhead : limits.reply);
  return limits;
}

}  // namespace velmora::node
