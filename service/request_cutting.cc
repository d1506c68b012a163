/*
 * Cuts a request into fields, and on demand a field into query values or batch rows. Both cutters
 * share one helper that counts the pieces first, so a caller's limit is checked before anything is
 * stored.
 */
#include "service/request_cutting.h"

#include <algorithm>

namespace velmora {
namespace {

using protocol::kRowSeparator;

// Counts the pieces of `text` between ","s and cuts them into `out` only when they are at most
// `most`: counting costs nothing, cutting 16 bytes a piece.
std::size_t cutAtCommas(std::string_view text, std::vector<std::string_view>& out,
                        std::size_t most) {
  const auto pieces = static_cast<std::size_t>(
                          std::count(text.begin(), text.end(), protocol::kValueSeparator.front())) +
                      1;
  // `out` keeps its earlier contents here, so the caller must compare the returned count with
  // `most` before using it.
  if (pieces > most) return pieces;
  out.clear();
  for (;;) {
    const std::size_t comma = text.find(protocol::kValueSeparator.front());
    if (comma == std::string_view::npos) break;
    out.push_back(text.substr(0, comma));
    text.remove_prefix(comma + 1);
  }
  out.push_back(text);
  return pieces;
}

}  // namespace

Fields cutFields(std::string_view message) {
  Fields fields;
  for (;;) {
    const std::size_t tilde = message.find(protocol::kFieldSeparator.front());
    fields.field[fields.count++] = message.substr(0, tilde);
    if (tilde == std::string_view::npos || fields.count == kMaxFields) break;
    message.remove_prefix(tilde + 1);
  }
  return fields;
}

std::size_t ValueCutter::cut(std::vector<std::string_view>& values, std::size_t most) const {
  if (field_.empty()) {
    values.clear();
    return 0;
  }
  return cutAtCommas(field_, values, most);
}

std::size_t BatchCutter::next(std::vector<std::string_view>& row, std::size_t most) {
  // Zero can mean only the end, since even an empty row counts as one piece.
  if (done_) return 0;
  const std::size_t separator = rest_.find(kRowSeparator);
  std::string_view text = rest_.substr(0, separator);
  if (separator == std::string_view::npos) {
    done_ = true;
  } else {
    rest_.remove_prefix(separator + kRowSeparator.size());
  }
  // The row is already taken off `rest_`, so one that is over the limit is skipped and the next
  // call goes on after it.
  return cutAtCommas(text, row, most);
}

}  // namespace velmora
