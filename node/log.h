// The node's log: one line on standard error for each event worth telling.
#ifndef VELMORA_NODE_LOG_H_
#define VELMORA_NODE_LOG_H_

#include <string>
#include <string_view>

#include "log/log.h"

namespace velmora::node {

// "velmora-node: LINE", as every companion program writes its lines (see log/log.h).
inline void logLine(std::string_view line) {
  velmora::logLine("velmora-node: " + std::string(line));
}

}  // namespace velmora::node

#endif  // VELMORA_NODE_LOG_H_
