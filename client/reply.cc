#include "client/reply.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <optional>

namespace velmora::client {
namespace {

constexpr std::string_view kErrorPrefix = "Error: ";

Failure badReply(std::string why) {
  return Failure(Failure::Kind::kBadReply, "the reply is not one of the protocol's forms: " + why);
}

std::optional<Value> readValue(const rapidjson::Value& json) {
  if (json.IsNull()) return Value(nullptr);
  // Every integer the service writes fits in 64 bits; a larger one is not an integer column.
  if (json.IsInt64()) return Value(json.GetInt64());
  if (json.IsUint64()) return std::nullopt;
  if (json.IsNumber()) return Value(json.GetDouble());
  if (json.IsString()) return Value(std::string(json.GetString(), json.GetStringLength()));
  return std::nullopt;
}

std::optional<Row> readRow(const rapidjson::Value& json) {
  Row row;
  row.reserve(json.Size());
  for (const auto& column : json.GetArray()) {
    auto value = readValue(column);
    if (!value) return std::nullopt;
    row.push_back(std::move(*value));
  }
  return row;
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
    if (text.starts_with(kErrorPrefix)) return Reply(ErrorText{std::move(text)});
    return Reply(Text{std::move(text)});
  }
  if (!document.IsArray()) return badReply("neither true, null, a text nor a list");
  if (document.Empty() || document[0].IsArray()) {
    Rows rows;
    rows.reserve(document.Size());
    for (const auto& item : document.GetArray()) {
      if (!item.IsArray() || item.Empty()) return badReply("a list of rows holds a non-row");
      auto row = readRow(item);
      if (!row) return badReply("a row holds a value that is not a column value");
      rows.push_back(std::move(*row));
    }
    return Reply(std::move(rows));
  }
  auto row = readRow(document);
  if (!row) return badReply("a row holds a value that is not a column value");
  return Reply(std::move(*row));
}

bool isError(const Reply& reply) { return std::holds_alternative<ErrorText>(reply); }

}  // namespace velmora::client
