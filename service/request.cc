/*
 * Cuts a request into fields at "~", then a field into values at commas, or into rows that are cut
 * at commas in turn. The pieces are views, so the message must outlive them.
 */
#include "service/request.h"

namespace velmora {
namespace {

constexpr std::string_view kRowSeparator = "/^/";

void cutAtCommas(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  for (;;) {
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) break;
    out.push_back(text.substr(0, comma));
    text.remove_prefix(comma + 1);
  }
  out.push_back(text);
}

}  // namespace

Fields cutFields(std::string_view message) {
  Fields fields;
  for (;;) {
    const std::size_t tilde = message.find('~');
    // With no tilde left, `tilde` is npos and substr takes the whole rest, so even an empty
    // message gives one field.
    fields.field[fields.count++] = message.substr(0, tilde);
    if (tilde == std::string_view::npos || fields.count == kMaxFields) break;
    message.remove_prefix(tilde + 1);
  }
  return fields;
}

void cutValues(std::string_view field, std::vector<std::string_view>& values) {
  if (field.empty()) {
    values.clear();
    return;
  }
  cutAtCommas(field, values);
}

bool BatchCutter::next(std::vector<std::string_view>& row) {
  if (done_) return false;
  const std::size_t separator = rest_.find(kRowSeparator);
  std::string_view text = rest_.substr(0, separator);
  // The flag marks the end because an empty rest can still be a row: "1/^/" gives "1", then one
  // empty value.
  if (separator == std::string_view::npos) {
    done_ = true;
  } else {
    rest_.remove_prefix(separator + kRowSeparator.size());
  }
  cutAtCommas(text, row);
  return true;
}

}  // namespace velmora
