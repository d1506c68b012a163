#include "velmora/protocol.h"

namespace velmora::protocol {

std::string describe(const Position& position) {
  switch (position.field) {
    case Position::Field::kSql:
      return "the SQL";
    case Position::Field::kDatabaseName:
      return "the database name";
    case Position::Field::kScriptPath:
      return "the script path";
    case Position::Field::kValue:
      break;
  }
  std::string name = "value " + std::to_string(position.value);
  if (position.row > 0) name = "row " + std::to_string(position.row) + " " + name;
  return name;
}

std::string Refusal::message() const {
  if (!position) return reason;
  return describe(*position) + " " + reason;
}

std::optional<Refusal> refuse(std::string_view text, const Position& position,
                              bool ends_a_row_before_another) {
  const auto refusal = [&](std::string reason) {
    return std::optional<Refusal>(Refusal{position, std::move(reason)});
  };
  if (text.find(kFieldSeparator) != std::string_view::npos) {
    return refusal("holds \"~\", which the protocol cannot carry");
  }
  if (position.field != Position::Field::kValue) return std::nullopt;
  if (text.find(kValueSeparator) != std::string_view::npos) {
    return refusal("holds \",\", which would split it into two values");
  }
  if (position.row == 0) return std::nullopt;
  if (text.find(kRowSeparator) != std::string_view::npos) {
    return refusal("holds \"/^/\", which would split its row in two");
  }
  if (ends_a_row_before_another && text.ends_with(kRowSeparator.substr(0, 2))) {
    return refusal("ends with \"/^\", which would run into the row separator");
  }
  return std::nullopt;
}

}  // namespace velmora::protocol
