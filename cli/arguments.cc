#include "cli/arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "velmora/protocol.h"

namespace velmora::cli {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits from `a` to `b`: insertions, deletions, substitutions and swaps of neighbours.
std::size_t editDistance(std::string_view a, std::string_view b) {
  const std::size_t columns = b.size() + 1;
  std::vector<std::size_t> d((a.size() + 1) * columns);
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * columns + j]; };
  for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(a.size(), b.size());
}

}  // namespace

std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  double seconds = 0;
  const char* end = text.data() + text.size();
  const auto [after, error] = std::from_chars(text.data(), end, seconds);
  if (error != std::errc() || after != end || !std::isfinite(seconds) || seconds <= 0) {
    return std::nullopt;
  }
  // The library caps a limit at about 24 days.
  const double milliseconds = std::min(std::ceil(seconds * 1000), double{INT32_MAX});
  return std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds));
}

std::optional<client::Fetch> parseFetch(std::string_view text) {
  if (text == protocol::kFetchAll) return client::Fetch::all();
  if (text == protocol::kFetchFirst) return client::Fetch::first();
  if (text.empty() || text == "none") return client::Fetch::none();
  const std::optional<std::int64_t> count = protocol::parseRowCount(text);
  if (!count) return std::nullopt;
  // upTo(1) is sent as "+1", a list of one row, since the bare "1" is the single-row form.
  return client::Fetch::upTo(*count);
}

bool isProtocolRequest(std::string_view word) {
  if (word.find(protocol::kFieldSeparator) != std::string_view::npos) return true;
  return std::any_of(protocol::kCommands.begin(), protocol::kCommands.end(),
                     [&](const protocol::CommandForm& form) {
                       return form.whole_request && form.keyword == word;
                     });
}

std::string endpointProblem(std::string_view endpoint) {
  if (endpoint.find("://") != std::string_view::npos) return "";
  std::string problem = "the endpoint \"" + std::string(endpoint) + "\" names no transport";
  if (!endpoint.empty()) problem += "; did you mean tcp://" + std::string(endpoint) + "?";
  return problem;
}

std::optional<std::string_view> closestWord(std::string_view word,
                                            std::span<const std::string_view> candidates) {
  const std::size_t allowed = word.size() <= 4 ? 1 : 2;
  std::optional<std::string_view> best;
  std::size_t best_distance = allowed + 1;
  for (const std::string_view candidate : candidates) {
    const std::size_t distance = editDistance(word, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace velmora::cli
