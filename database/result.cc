/*
 * Builds error texts and takes them apart again: error() puts kErrorPrefix in front and
 * description() cuts the same length off, so both must keep to that one constant.
 */
#include "database/result.h"

#include "velmora/protocol.h"

namespace velmora {

using protocol::kErrorPrefix;

Result Result::error(std::string_view description) {
  std::string text;
  text.reserve(kErrorPrefix.size() + description.size());
  text.append(kErrorPrefix);
  for (std::size_t i = 0; i < description.size(); ++i) {
    const char c = description[i];
    // Skipping the CR of a pair leaves its LF to become the single space: "a\r\nb" gives "a b".
    if (c == '\r' && i + 1 < description.size() && description[i + 1] == '\n') continue;
    text.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  return Result(Kind::kText, std::move(text), true);
}

std::string describeSize(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // Zero divides evenly too, so without the first test it would read "0 MiB".
  if (bytes > 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string_view Result::description() const {
  std::string_view text = text_;
  if (error_) text.remove_prefix(kErrorPrefix.size());
  return text;
}

}  // namespace velmora
