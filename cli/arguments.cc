/*
 * Turns words a user typed into values, with no state kept between calls. The parse functions
 * answer text they cannot read with an empty optional, while takeSqliteOptions rewrites the
 * caller's list and reports trouble as a message. What counts as a row count, a keyword or refused
 * text is asked of the protocol functions, and the code here settles the forms around them.
 * closestWord scores each candidate with editDistance, which compares letters through lower.
 */
#include "cli/arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "velmora/protocol.h"

namespace velmora::cli {
namespace {

// Folds ASCII capitals only, whatever the locale; any other byte comes back unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits from `a` to `b`: insertions, deletions, substitutions and swaps of neighbours.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // One column more than `b` has letters, for the empty prefix: at(i, j) holds the edits from the
  // first i letters of `a` to the first j of `b`.
  const std::size_t columns = b.size() + 1;
  std::vector<std::size_t> d((a.size() + 1) * columns);
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * columns + j]; };
  for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      // A swap costs one edit on top of what came before both letters. From "pign" to "ping",
      // at(4, 4) becomes at(2, 2) + 1 = 1, where the three other edits alone give 2.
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
  // "inf" and "nan" parse without an error, so the finiteness test has to refuse them.
  if (error != std::errc() || after != end || !std::isfinite(seconds) || seconds <= 0) {
    return std::nullopt;
  }
  // The library caps a limit at about 24 days.
  const double milliseconds = std::min(std::ceil(seconds * 1000), double{INT32_MAX});
  // The cap comes before this cast because seconds * 1000 can overflow to infinity, as for 1e308,
  // and converting that to an integer is undefined.
  return std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds));
}

std::optional<client::Fetch> parseFetch(std::string_view text) {
  // The fixed forms go first: read as a count, "1" would become upTo(1), a list, and not the
  // single-row form.
  if (text == protocol::kFetchAll) return client::Fetch::all();
  if (text == protocol::kFetchFirst) return client::Fetch::first();
  if (text.empty() || text == "none") return client::Fetch::none();
  const std::optional<std::int64_t> count = protocol::parseRowCount(text);
  if (!count) return std::nullopt;
  // upTo(1) is sent as "+1", a list of one row, since the bare "1" is the single-row form.
  return client::Fetch::upTo(*count);
}

bool isProtocolRequest(std::string_view word) {
  const std::optional<protocol::Command> command = protocol::commandOf(word);
  return command && (protocol::formOf(*command).whole_request ||
                     word.find(protocol::kFieldSeparator) != std::string_view::npos);
}

std::optional<std::string> parseCommaStandIn(std::string_view text) {
  std::string stand_in(text);
  if (text.starts_with("char(") && text.ends_with(")")) {
    // Six is the length of "char(" and ")" together. The text has at least that many characters
    // here, since the two cannot overlap, so the subtraction cannot wrap.
    const std::string_view digits = text.substr(5, text.size() - 6);
    std::uint32_t code = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (error != std::errc() || end != digits.data() + digits.size() || code == 0 ||
        code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return std::nullopt;
    }
    // UTF-8, as SQLite's char() makes it: a lead byte, then six bits a continuation byte.
    const int continuations = code < 0x80 ? 0 : code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
    constexpr unsigned kLead[] = {0x00, 0xC0, 0xE0, 0xF0};
    // For 166 (0xA6) there is one continuation: the lead is 0xC0 | 2 = 0xC2, and the loop adds
    // 0x80 | 0x26 = 0xA6.
    stand_in.assign(1, static_cast<char>(kLead[continuations] | (code >> (6 * continuations))));
    for (int i = continuations - 1; i >= 0; --i) {
      stand_in += static_cast<char>(0x80 | ((code >> (6 * i)) & 0x3F));
    }
  }
  // As the last value of a batch row: whatever a value could not hold, nor can the stand-in.
  if (stand_in.empty() || protocol::refuse(stand_in, {.row = 1, .value = 1}, true)) {
    // "char(44)" is refused here and not above: 44 is a valid code point, but the text it makes is
    // a comma.
    return std::nullopt;
  }
  return stand_in;
}

SqliteOptions takeSqliteOptions(std::vector<std::string>& words,
                                std::span<const std::string_view> valued) {
  static constexpr std::string_view kFlags[] = {
      "-bail",     "-batch",    "-box",   "-column", "-csv",  "-echo",
      "-header",   "-help",     "-html",  "-json",   "-line", "-list",
      "-markdown", "-noheader", "-quote", "-table",  "-tabs", "-version",
  };
  static constexpr std::string_view kWithValue[] = {"-cmd", "-init", "-nullvalue", "-separator"};
  const auto among = [](std::span<const std::string_view> names, std::string_view word) {
    return std::find(names.begin(), names.end(), word) != names.end();
  };
  SqliteOptions taken;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      // The "--" itself is kept too, so that whoever reads the remaining words still sees where
      // options end.
      kept.insert(kept.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    if (among(kFlags, word)) {
      taken.options.push_back({word, ""});
    } else if (among(kWithValue, word)) {
      if (i + 1 == words.size()) {
        taken.problem = word + " needs a value after it";
        // `words` is still as the caller passed it; the options met so far stay in `taken`.
        return taken;
      }
      // The next word is taken unseen, even "--" or another option's name.
      taken.options.push_back({word, words[++i]});
    } else {
      kept.push_back(word);
      if (among(valued, word) && i + 1 < words.size()) kept.push_back(words[++i]);
    }
  }
  // Replaced only after the loop, which holds references into the old list.
  words = std::move(kept);
  return taken;
}

std::optional<std::string_view> closestWord(std::string_view word,
                                            std::span<const std::string_view> candidates) {
  const std::size_t allowed = word.size() <= 4 ? 1 : 2;
  std::optional<std::string_view> best;
  // Starting one past the limit makes the single test below refuse distant words as well. Being
  // strict, it leaves a tie to the earlier candidate.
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
