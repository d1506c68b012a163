#include "velmora/reply.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <utility>

#include "velmora/protocol.h"

namespace velmora::client {
namespace {

constexpr const char* kNotAValue = "a row holds a value that is not a column value";

Failure badReply(std::string why) {
  return Failure(Failure::Kind::kBadReply, "the reply is not one of the protocol's forms: " + why);
}

// Appends the column value `json` to `row`; false when it is none.
bool appendValue(const rapidjson::Value& json, Row& row) {
  if (json.IsNull()) {
    row.emplace_back(nullptr);
  } else if (json.IsInt64()) {
    row.emplace_back(json.GetInt64());
  } else if (json.IsUint64()) {
    // Every integer the service writes fits in 64 bits; a larger one is not an integer column.
    return false;
  } else if (json.IsNumber()) {
    row.emplace_back(json.GetDouble());
  } else if (json.IsString()) {
    row.emplace_back(std::in_place_type<std::string>, json.GetString(), json.GetStringLength());
  } else {
    return false;
  }
  return true;
}

// Reads the row `json` into `row`; false when one of its items is no column value.
bool readRow(const rapidjson::Value& json, Row& row) {
  row.reserve(json.Size());
  for (const auto& column : json.GetArray()) {
    if (!appendValue(column, row)) return false;
  }
  return true;
}

}  // namespace

Outcome<Reply> parseReply(std::string_view json) {
  rapidjson::Document document;
  // Full precision, so that a REAL reads back as the very double the service wrote; iterative, so
  // that a peer's deeply nested text cannot exhaust the stack.
  document.Parse<rapidjson::kParseNanAndInfFlag | rapidjson::kParseFullPrecisionFlag |
                 rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
      json.data(), json.size());
  if (document.HasParseError()) {
    return badReply(std::string(rapidjson::GetParseError_En(document.GetParseError())) +
                    " at byte " + std::to_string(document.GetErrorOffset()));
  }
  if (document.IsTrue()) return Reply(Success{});
  if (document.IsNull()) return Reply(NoRow{});
  if (document.IsString()) {
    std::string text(document.GetString(), document.GetStringLength());
    if (text.starts_with(protocol::kErrorPrefix)) return Reply(ErrorText{std::move(text)});
    return Reply(Text{std::move(text)});
  }
  if (!document.IsArray()) return badReply("neither true, null, a text nor a list");
  if (document.Empty() || document[0].IsArray()) {
    Rows rows;
    rows.reserve(document.Size());
    for (const auto& item : document.GetArray()) {
      if (!item.IsArray() || item.Empty()) return badReply("a list of rows holds a non-row");
      if (!readRow(item, rows.emplace_back())) return badReply(kNotAValue);
    }
    return Reply(std::move(rows));
  }
  Row row;
  if (!readRow(document, row)) return badReply(kNotAValue);
  return Reply(std::move(row));
}

bool isError(const Reply& reply) { return std::holds_alternative<ErrorText>(reply); }

}  // namespace velmora::client
