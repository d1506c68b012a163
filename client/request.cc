/*
 * Builds the text of each request, checking all its parts before any of them is joined. A builder
 * that takes fields returns at the first refusal, as a Failure that keeps the field's position.
 * Init and close carry no fields, so they are plain strings and cannot be refused.
 */
#include "velmora/request.h"

#include <optional>

#include "velmora/protocol.h"

namespace velmora::client {
namespace {

using protocol::Command;
using protocol::Position;

Failure refused(std::optional<Position> position, std::string reason) {
  return Failure(protocol::Refusal{position, std::move(reason)});
}

// The request's keyword and the field separator after it.
std::string start(Command command) {
  std::string request(protocol::formOf(command).keyword);
  request.append(protocol::kFieldSeparator);
  return request;
}

// Separators go only between values, so {"a", ""} becomes "a," while {} and {""} both become
// nothing.
void appendValues(std::string& request, const Values& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) request.append(protocol::kValueSeparator);
    request.append(values[i]);
  }
}

}  // namespace

std::string Fetch::field() const {
  switch (mode_) {
    case Mode::kAll:
      return std::string(protocol::kFetchAll);
    case Mode::kFirst:
      return std::string(protocol::kFetchFirst);
    case Mode::kNone:
      return "";
    case Mode::kCount:
      // The bare text "1" asks for the single-row form; "+1" is read as a count.
      return count_ == 1 ? "+1" : std::to_string(count_);
  }
  return "";
}

std::string initRequest() { return std::string(protocol::formOf(Command::kInit).keyword); }

std::string closeRequest() { return std::string(protocol::formOf(Command::kClose).keyword); }

Outcome<std::string> connectRequest(std::string_view name) {
  if (auto refusal = protocol::refuse(name, {.field = Position::Field::kDatabaseName})) {
    return Failure(std::move(*refusal));
  }
  return start(Command::kConnect).append(name);
}

Outcome<std::string> queryRequest(std::string_view sql, const Fetch& fetch, const Values& values) {
  if (auto refusal = protocol::refuse(sql, {.field = Position::Field::kSql})) {
    return Failure(std::move(*refusal));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Positions count from 1, as the messages show them to people.
    if (auto refusal = protocol::refuse(values[i], {.value = i + 1})) {
      return Failure(std::move(*refusal));
    }
  }
  // Two empty values pass, since they are written as a lone comma.
  if (values.size() == 1 && values[0].empty()) {
    return refused(std::nullopt,
                   "a single empty value cannot be sent: an empty values field means no values");
  }
  std::string request = start(Command::kExecuteQuery);
  request.append(sql).append(protocol::kFieldSeparator).append(fetch.field());
  request.append(protocol::kFieldSeparator);
  appendValues(request, values);
  return request;
}

Outcome<std::string> batchRequest(std::string_view sql, const std::vector<Values>& rows) {
  if (auto refusal = protocol::refuse(sql, {.field = Position::Field::kSql})) {
    return Failure(std::move(*refusal));
  }
  if (rows.empty()) return refused(std::nullopt, "a batch needs at least one row");
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Values& row = rows[r];
    // Such a row would be written exactly like a row of one empty value, which is allowed here.
    if (row.empty()) {
      return refused(std::nullopt, "row " + std::to_string(r + 1) + " has no values");
    }
    for (std::size_t v = 0; v < row.size(); ++v) {
      // True for the last value of every row but the last, where the row separator follows
      // directly. "a/^" before a row "b" would give "a/^/^/b", whose first "/^/" starts one
      // character too early and cuts it into "a" and "^/b". A comma or the end of the request
      // after the value does no such harm.
      const bool ends_before_another = v + 1 == row.size() && r + 1 < rows.size();
      if (auto refusal =
              protocol::refuse(row[v], {.row = r + 1, .value = v + 1}, ends_before_another)) {
        return Failure(std::move(*refusal));
      }
    }
  }
  std::string request = start(Command::kExecuteMany);
  request.append(sql).append(protocol::kFieldSeparator);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) request.append(protocol::kRowSeparator);
    appendValues(request, rows[r]);
  }
  return request;
}

Outcome<std::string> scriptRequest(std::string_view path) {
  if (auto refusal = protocol::refuse(path, {.field = Position::Field::kScriptPath})) {
    return Failure(std::move(*refusal));
  }
  return start(Command::kExecuteScript).append(path);
}

}  // namespace velmora::client
