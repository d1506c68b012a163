// The commands that look after a cluster from outside it: a copy of a database, and the removal
// of a node (its members' health is health.h's). Each speaks to whichever engine it is given, and
// to the leader when the command must. Each takes the cluster's credentials, or none for a
// cluster on a plain network.
#ifndef VELMORA_NODE_ADMIN_H_
#define VELMORA_NODE_ADMIN_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "database/result.h"
#include "node/wire.h"

namespace velmora::node {

// A connection to the cluster's leader, found through the engine at `address`; the error Result
// says why there is none.
Expected<EngineConnection> connectToLeader(const std::string& address,
                                           std::chrono::milliseconds patience,
                                           const ClusterCredentials* credentials);

// Writes database NAME (a Connect's name, without ".db") as one SQLite file at `file`, which
// must not exist yet, and checks the copy with integrity_check. Returns its size in pages.
Expected<std::uint64_t> dumpDatabase(const std::string& address, const std::string& name,
                                     const std::filesystem::path& file,
                                     const ClusterCredentials* credentials);

// Takes node `id` out of the cluster.
Result removeNode(const std::string& address, std::uint64_t id,
                  const ClusterCredentials* credentials);

// Makes node `id`, whose engine listens at `engine`, a voting member of the cluster that one of
// `seeds` belongs to; a node that is one already is left as it is. Tries again for `patience`
// while no leader answers.
Result joinCluster(const std::vector<std::string>& seeds, std::uint64_t id,
                   const std::string& engine, std::chrono::milliseconds patience,
                   const ClusterCredentials* credentials);

}  // namespace velmora::node

#endif  // VELMORA_NODE_ADMIN_H_
