// Arbitrary column values through the reply encoder, read back by the client library, whose JSON
// parser is independent of the encoder.
//
// An input is one form byte, then values. The form byte's bits 0-2 are the number of columns
// per row less one; bit 3 makes the reply a single row (all the values), not a list of rows;
// bit 4 completes the reply, rows and all, with an error whose description is every byte after
// the form byte. Each value is a tag byte, whose value modulo 5 is its storage class, and then:
// INTEGER and REAL, 8 bytes (little-endian; a double's bits as they are, NaNs and infinities
// included); TEXT and BLOB, a 2-byte little-endian length and that many bytes; NULL, nothing.
// Missing bytes at the end of the input are zeros, a length past the end is cut to what is left.
//
// What must hold: the reply is valid UTF-8 and one of the protocol's reply forms, of the shape
// written; an INTEGER reads back as the same integer; a REAL as a number with a fraction or an
// exponent (one without reads back as an integer) and the same double, bit for bit (NaN, which
// SQLite never holds, as null); TEXT as the same bytes, but that every maximal ill-formed
// subpart of them is one U+FFFD; BLOB as its bytes in canonical padded base64; NULL as null; an
// error as "Error: " and its description, every line break one space.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/reply_writer.h"
#include "velmora/reply.h"

namespace velmora::fuzz {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

[[noreturn]] void fail(std::string_view what, std::string_view reply) {
  std::fprintf(stderr, "%.*s\nreply: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(reply.size()), reply.data());
  std::abort();
}

// The well-formed UTF-8 byte sequences, as the Unicode standard tabulates them: each row gives
// the lowest and highest allowed value of every byte.
struct WellFormed {
  int length;
  std::array<unsigned char, 4> low;
  std::array<unsigned char, 4> high;
};
constexpr std::array<WellFormed, 9> kWellFormed = {{
    {1, {0x00}, {0x7F}},
    {2, {0xC2, 0x80}, {0xDF, 0xBF}},
    {3, {0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}},
    {3, {0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}},
    {3, {0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}},
    {3, {0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}},
    {4, {0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}},
    {4, {0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}},
    {4, {0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}},
}};

// `bytes` with each maximal subpart of an ill-formed sequence (the longest start of a
// well-formed sequence, or else one byte) replaced by U+FFFD.
std::string repaired(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    int longest = 0;  // the most bytes from i that begin one of the rows above
    bool complete = false;
    for (const WellFormed& row : kWellFormed) {
      int n = 0;
      while (n < row.length && i + n < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i + n]);
        if (b < row.low[n] || b > row.high[n]) break;
        ++n;
      }
      if (n > longest) longest = n;
      if (n == row.length) complete = true;
    }
    if (complete) {
      out.append(bytes.substr(i, static_cast<std::size_t>(longest)));
    } else {
      out.append(kReplacement);
    }
    i += static_cast<std::size_t>(longest > 0 ? longest : 1);
  }
  return out;
}

// Decodes canonical base64 with padding; nothing for any other text.
std::optional<std::string> fromBase64(std::string_view text) {
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::string_view quad = text.substr(i, 4);
    int pad = 0;
    if (i + 4 == text.size()) pad = quad[3] != '=' ? 0 : quad[2] != '=' ? 1 : 2;
    std::uint32_t bits = 0;
    for (int j = 0; j < 4; ++j) {
      const std::size_t digit = j < 4 - pad ? kDigits.find(quad[j]) : 0;
      if (digit == std::string_view::npos) return std::nullopt;
      bits = bits << 6 | static_cast<std::uint32_t>(digit);
    }
    // Canonical: the bits that the padding leaves over are zero.
    if ((pad == 1 && (bits & 0xFF) != 0) || (pad == 2 && (bits & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>(bits >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

// The input, read front to back; what is missing at its end reads as zeros.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ == size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint64_t word() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{byte()} << (8 * i);
    return value;
  }
  std::string_view bytes(std::size_t n) {
    if (n > size_ - at_) n = size_ - at_;
    const std::string_view out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

Value readValue(Reader& in) {
  Value value;
  switch (in.byte() % 5) {
    case 0:
      value.type = Value::Type::kInteger;
      value.integer = static_cast<std::int64_t>(in.word());
      break;
    case 1: {
      value.type = Value::Type::kReal;
      const std::uint64_t bits = in.word();
      std::memcpy(&value.real, &bits, sizeof bits);
      break;
    }
    case 2:
      value.type = Value::Type::kText;
      value.bytes = in.bytes(in.byte() | std::size_t{in.byte()} << 8);
      break;
    case 3:
      value.type = Value::Type::kBlob;
      value.bytes = in.bytes(in.byte() | std::size_t{in.byte()} << 8);
      break;
    default:
      break;
  }
  return value;
}

void checkValue(const Value& expected, const client::Value& got, std::string_view reply) {
  const auto* integer = std::get_if<std::int64_t>(&got);
  const auto* real = std::get_if<double>(&got);
  const auto* text = std::get_if<std::string>(&got);
  const bool null = std::holds_alternative<std::nullptr_t>(got);
  switch (expected.type) {
    case Value::Type::kInteger:
      if (!integer || *integer != expected.integer) fail("INTEGER differs", reply);
      return;
    case Value::Type::kReal: {
      if (std::isnan(expected.real)) {
        if (!null) fail("NaN is not null", reply);
        return;
      }
      // A number that shows no fraction or exponent reads back as an integer.
      if (!real) fail("REAL shows no fraction or exponent", reply);
      if (std::memcmp(real, &expected.real, sizeof *real) != 0) fail("REAL differs", reply);
      return;
    }
    case Value::Type::kText:
      if (!text || *text != repaired(expected.bytes)) fail("TEXT differs", reply);
      return;
    case Value::Type::kBlob: {
      const std::optional<std::string> bytes = text ? fromBase64(*text) : std::nullopt;
      if (!bytes || *bytes != expected.bytes) fail("BLOB differs", reply);
      return;
    }
    case Value::Type::kNull:
      if (!null) fail("NULL differs", reply);
      return;
  }
}

std::string oneLine(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "\r\n") continue;
    out.push_back(text[i] == '\r' || text[i] == '\n' ? ' ' : text[i]);
  }
  return out;
}

}  // namespace
}  // namespace velmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  using namespace velmora::fuzz;
  Reader in(data, size);
  const std::uint8_t form = in.byte();
  const std::size_t columns = (form & 7u) + 1;
  const bool single_row = form & 8u;
  const bool error = form & 16u;
  std::vector<Value> values;
  while (!in.done()) values.push_back(readValue(in));

  ReplyWriter writer;
  writer.clear();
  if (single_row) {
    writer.beginRow();
    for (const Value& value : values) writer.value(value);
    writer.endRow();
  } else {
    writer.beginRows();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i % columns == 0) writer.beginRow();
      writer.value(values[i]);
      if (i % columns == columns - 1 || i + 1 == values.size()) writer.endRow();
    }
    writer.endRows();
  }
  const std::string_view description(reinterpret_cast<const char*>(data), size);
  writer.finish(error        ? Result::error(description.substr(size > 0 ? 1 : 0))
                : single_row ? Result::row()
                             : Result::rows());

  const std::string_view reply = writer.view();
  const client::Outcome<client::Reply> parsed = client::parseReply(reply);
  if (!parsed) fail(parsed.failure().message(), reply);

  if (error) {
    const std::string expected =
        "Error: " + repaired(oneLine(description.substr(size > 0 ? 1 : 0)));
    const auto* text = std::get_if<client::ErrorText>(&*parsed);
    if (!text || text->text != expected) fail("the error differs", reply);
    return 0;
  }
  // A row has at least one column, so a single row of no values reads back as the empty list.
  if (single_row && !values.empty()) {
    const auto* row = std::get_if<client::Row>(&*parsed);
    if (!row) fail("the reply is not a row", reply);
    if (row->size() != values.size()) fail("the row has the wrong length", reply);
    for (std::size_t i = 0; i < values.size(); ++i) checkValue(values[i], (*row)[i], reply);
    return 0;
  }
  const auto* rows = std::get_if<client::Rows>(&*parsed);
  if (!rows) fail("the reply is not a list of rows", reply);
  if (rows->size() != (values.size() + columns - 1) / columns) {
    fail("the wrong number of rows", reply);
  }
  for (std::size_t r = 0; r < rows->size(); ++r) {
    if ((*rows)[r].size() != std::min(columns, values.size() - r * columns)) {
      fail("a row has the wrong length", reply);
    }
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    checkValue(values[i], (*rows)[i / columns][i % columns], reply);
  }
  return 0;
}
