#include "service/reply_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "protocol/real_text.h"
#include "protocol/utf8.h"

namespace velmora {
namespace {

// How each byte is written inside a string: as it is, escaped, or (non-ASCII) after checking
// that it begins a well-formed UTF-8 sequence.
enum ByteClass : std::uint8_t { kPlain, kEscape, kMultibyte };

constexpr std::array<ByteClass, 256> makeByteClasses() {
  std::array<ByteClass, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    classes[b] = b < 0x20 || b == '"' || b == '\\' ? kEscape : b < 0x80 ? kPlain : kMultibyte;
  }
  return classes;
}
constexpr std::array<ByteClass, 256> kByteClasses = makeByteClasses();

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789abcdef";

// Whether any byte of `word` is not plain: a control character, '"', '\\' or not ASCII.
constexpr bool anyNotPlain(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // With no high bit set, a byte borrows from the subtraction exactly when it is below the
  // subtrahend, and a zero byte (after the exclusive or) only there.
  const auto below = [](std::uint64_t w, std::uint8_t limit) { return (w - kOnes * limit) & ~w; };
  if (word & kHigh) return true;
  return ((below(word, 0x20) | below(word ^ (kOnes * '"'), 1) | below(word ^ (kOnes * '\\'), 1)) &
          kHigh) != 0;
}

// The first byte at or after `p` that is not plain, or `end`. Text is mostly plain: eight bytes
// are looked at together until a word holds one that is not.
const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (anyNotPlain(word)) break;
    p += 8;
  }
  while (p < end && kByteClasses[*p] == kPlain) ++p;
  return p;
}

void appendEscape(ReplyBuffer& out, unsigned char c) {
  switch (c) {
    case '"':
      return out.append("\\\"");
    case '\\':
      return out.append("\\\\");
    case '\b':
      return out.append("\\b");
    case '\f':
      return out.append("\\f");
    case '\n':
      return out.append("\\n");
    case '\r':
      return out.append("\\r");
    case '\t':
      return out.append("\\t");
    default: {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      return out.append(std::string_view(escape, sizeof escape));
    }
  }
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void appendBase64(ReplyBuffer& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  out.reserve((n + 2) / 3 * 4 + 2);
  char* o = out.end();
  *o++ = '"';
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t triple = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    *o++ = kBase64[triple >> 18];
    *o++ = kBase64[(triple >> 12) & 0x3F];
    *o++ = kBase64[(triple >> 6) & 0x3F];
    *o++ = kBase64[triple & 0x3F];
  }
  if (i < n) {
    const bool two = i + 1 < n;
    const std::uint32_t triple = (p[i] << 16) | (two ? p[i + 1] << 8 : 0);
    *o++ = kBase64[triple >> 18];
    *o++ = kBase64[(triple >> 12) & 0x3F];
    *o++ = two ? kBase64[(triple >> 6) & 0x3F] : '=';
    *o++ = '=';
  }
  *o++ = '"';
  out.advance(static_cast<std::size_t>(o - out.end()));
}

}  // namespace

void appendJsonString(ReplyBuffer& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  while (p < end) {
    // Copy the longest run that needs nothing done, then deal with the byte that ends it.
    const auto* run = p;
    p = skipPlain(p, end);
    out.append(
        std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
    if (p == end) break;
    if (kByteClasses[*p] == kEscape) {
      appendEscape(out, *p++);
      continue;
    }
    const int length = protocol::utf8SequenceAt(p, end);
    if (length > 0) {
      out.append(
          std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length)));
      p += length;
    } else {
      out.append(kReplacement);
      p += -length;
    }
  }
  out.push_back('"');
}

void appendJsonReal(ReplyBuffer& out, double real) {
  if (std::isnan(real)) {
    // SQLite never stores NaN (it keeps NULL instead); write what SQLite would have.
    return out.append("null");
  }
  out.append(protocol::RealText(real).view());
}

void appendJsonValue(ReplyBuffer& out, const Value& value) {
  switch (value.type) {
    case Value::Type::kInteger: {
      out.reserve(20);
      const auto [last, error] = std::to_chars(out.end(), out.end() + 20, value.integer);
      out.advance(static_cast<std::size_t>(last - out.end()));
      return;
    }
    case Value::Type::kReal:
      return appendJsonReal(out, value.real);
    case Value::Type::kText:
      return appendJsonString(out, value.bytes);
    case Value::Type::kBlob:
      return appendBase64(out, value.bytes);
    case Value::Type::kNull:
      return out.append("null");
  }
}

void ReplyWriter::beginRows() {
  buffer_.push_back('[');
  first_row_ = true;
}

void ReplyWriter::endRows() { buffer_.push_back(']'); }

void ReplyWriter::beginRow() {
  if (!first_row_) buffer_.push_back(',');
  first_row_ = false;
  buffer_.push_back('[');
  first_value_ = true;
}

void ReplyWriter::value(const Value& value) {
  if (!first_value_) buffer_.push_back(',');
  first_value_ = false;
  appendJsonValue(buffer_, value);
}

void ReplyWriter::endRow() { buffer_.push_back(']'); }

void ReplyWriter::finish(const Result& result) {
  switch (result.kind()) {
    case Result::Kind::kRow:
    case Result::Kind::kRows:
      return;
    case Result::Kind::kSuccess:
      clear();
      return buffer_.append("true");
    case Result::Kind::kNoRow:
      clear();
      return buffer_.append("null");
    case Result::Kind::kText:
      clear();
      return appendJsonString(buffer_, result.text());
  }
}

}  // namespace velmora
