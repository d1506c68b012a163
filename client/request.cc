#include "client/request.h"

#include <optional>

namespace velmora::client {
namespace {

constexpr std::string_view kFieldSeparator = "~";
constexpr std::string_view kValueSeparator = ",";
constexpr std::string_view kRowSeparator = "/^/";

Failure refused(std::string message) {
  return Failure(Failure::Kind::kRefused, std::move(message));
}

// The failure for `text`, which stands for `what`, when it holds a "~".
std::optional<Failure> checkField(std::string_view text, std::string_view what) {
  if (text.find(kFieldSeparator) == std::string_view::npos) return std::nullopt;
  return refused(std::string(what) + " holds \"~\", which the protocol cannot carry");
}

// The failure for one value, named `what`, of eQuery (batch false) or mQuery (batch true).
std::optional<Failure> checkValue(std::string_view value, std::string_view what, bool batch) {
  if (auto failure = checkField(value, what)) return failure;
  if (value.find(kValueSeparator) != std::string_view::npos) {
    return refused(std::string(what) + " holds \",\", which would split it into two values");
  }
  if (batch && value.find(kRowSeparator) != std::string_view::npos) {
    return refused(std::string(what) + " holds \"/^/\", which would split its row in two");
  }
  return std::nullopt;
}

std::string valueName(std::size_t value) { return "value " + std::to_string(value + 1); }

std::string rowValueName(std::size_t row, std::size_t value) {
  return "row " + std::to_string(row + 1) + " " + valueName(value);
}

void appendValues(std::string& request, const Values& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) request.append(kValueSeparator);
    request.append(values[i]);
  }
}

}  // namespace

std::string Fetch::field() const {
  switch (mode_) {
    case Mode::kAll:
      return "all";
    case Mode::kFirst:
      return "1";
    case Mode::kNone:
      return "";
    case Mode::kCount:
      // The bare text "1" asks for the single-row form; "+1" is read as a count.
      return count_ == 1 ? "+1" : std::to_string(count_);
  }
  return "";
}

std::string initRequest() { return "init"; }

std::string closeRequest() { return "Close"; }

Outcome<std::string> connectRequest(std::string_view name) {
  if (auto failure = checkField(name, "the database name")) return *failure;
  return "Connect~" + std::string(name);
}

Outcome<std::string> queryRequest(std::string_view sql, const Fetch& fetch, const Values& values) {
  if (auto failure = checkField(sql, "the SQL")) return *failure;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto failure = checkValue(values[i], valueName(i), false)) return *failure;
  }
  if (values.size() == 1 && values[0].empty()) {
    return refused("a single empty value cannot be sent: an empty values field means no values");
  }
  std::string request = "eQuery~";
  request.append(sql).append(kFieldSeparator).append(fetch.field()).append(kFieldSeparator);
  appendValues(request, values);
  return request;
}

Outcome<std::string> batchRequest(std::string_view sql, const std::vector<Values>& rows) {
  if (auto failure = checkField(sql, "the SQL")) return *failure;
  if (rows.empty()) return refused("a batch needs at least one row");
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Values& row = rows[r];
    if (row.empty()) return refused("row " + std::to_string(r + 1) + " has no values");
    for (std::size_t v = 0; v < row.size(); ++v) {
      if (auto failure = checkValue(row[v], rowValueName(r, v), true)) return *failure;
    }
    // Rows are found by the leftmost "/^/", so a row that ends in "/^" would end one character
    // early, the separator's "/" taken for its own.
    if (r + 1 < rows.size() && row.back().ends_with("/^")) {
      return refused(rowValueName(r, row.size() - 1) +
                     " ends with \"/^\", which would run into the row separator");
    }
  }
  std::string request = "mQuery~";
  request.append(sql).append(kFieldSeparator);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) request.append(kRowSeparator);
    appendValues(request, rows[r]);
  }
  return request;
}

Outcome<std::string> scriptRequest(std::string_view path) {
  if (auto failure = checkField(path, "the script path")) return *failure;
  return "sQuery~" + std::string(path);
}

}  // namespace velmora::client
