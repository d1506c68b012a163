/*
 * Checks the JSON made for single values and for whole replies, both against exact text and by
 * parsing it with the client's own reader and comparing what comes back. Single values go through
 * a fresh ReplyBuffer, then are read back as a row of one column. The ReplyWriter tests follow its
 * order of calls: clear, begin, values, end, finish, and view last. The remaining tests grow a
 * ReplyBuffer far enough to change how it stores its bytes.
 */
#include "service/reply_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "protocol/utf8.h"
#include "velmora/reply.h"

namespace velmora {
namespace {

using namespace std::string_view_literals;

Value integer(std::int64_t i) { return Value{Value::Type::kInteger, i, 0, {}}; }
Value real(double d) { return Value{Value::Type::kReal, 0, d, {}}; }
Value text(std::string_view bytes) { return Value{Value::Type::kText, 0, 0, bytes}; }
Value blob(std::string_view bytes) { return Value{Value::Type::kBlob, 0, 0, bytes}; }

std::string encode(const Value& value) {
  ReplyBuffer out;
  appendJsonValue(out, value);
  return std::string(out.view());
}

std::string encodeString(std::string_view bytes) { return encode(text(bytes)); }

// What a client reads back from `json`, the encoding of one value, as the one column of a row.
client::Value readBack(const std::string& json) {
  // A bare value is not a row, so brackets go round it: "1.5" is parsed as "[1.5]".
  const std::string reply = "[" + json + "]";
  const client::Outcome<client::Reply> parsed = client::parseReply(reply);
  EXPECT_TRUE(parsed.ok()) << reply << ": " << parsed.failure().message();
  const auto* row = parsed ? std::get_if<client::Row>(&*parsed) : nullptr;
  EXPECT_TRUE(row && row->size() == 1) << reply;
  // The checks above record a failure without stopping the test, so a marker string is returned
  // instead of reading a null or wrongly sized row.
  return row && row->size() == 1 ? row->front() : client::Value(std::string("<not read>"));
}

TEST(ReplyEncodingTest, EachStorageClassIsWrittenExactly) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    std::string json;
  };
  // Texts with a NUL byte carry the sv suffix, since a plain literal converted to a view would end
  // at the NUL. For base64, "f" is 01100110: its first six bits are 25, "Z", the last two padded
  // with zeros are 32, "g", and "==" fills the group of four. The bytes 00 FF 3E FF are there to
  // reach both "+" (62) and "/" (63).
  for (const Case& c : {
           Case{integer(0), "0"},
           Case{integer(-1), "-1"},
           Case{integer(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
           Case{integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
           // A REAL always shows a fraction or an exponent.
           Case{real(3.0), "3.0"},
           Case{real(-0.0), "-0.0"},
           Case{real(0.0), "0.0"},
           Case{real(0.1), "0.1"},
           Case{real(-2.5), "-2.5"},
           Case{real(123456.0), "123456.0"},
           Case{real(1e300), "1e+300"},
           Case{real(1e16), "1e+16"},
           Case{real(1e-7), "1e-07"},
           Case{real(5e-324), "5e-324"},  // the smallest subnormal
           Case{real(2.2250738585072014e-308), "2.2250738585072014e-308"},
           Case{real(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
           Case{real(kInfinity), "Infinity"},
           Case{real(-kInfinity), "-Infinity"},
           Case{real(std::nan("")), "null"},
           // Quotes, backslashes and controls are escaped; the rest is raw UTF-8.
           Case{text(""), R"("")"},
           Case{text("plain"), R"("plain")"},
           Case{text("say \"hi\""), R"("say \"hi\"")"},
           Case{text("C:\\dir"), R"("C:\\dir")"},
           Case{text("a\nb\rc\td\be\ff"), R"("a\nb\rc\td\be\ff")"},
           Case{text("a\0b"sv), R"("a\u0000b")"},
           Case{text("\x01\x1f"), R"("\u0001\u001f")"},
           Case{text("\x7f/"), "\"\x7f/\""},  // DEL and '/' need no escape
           Case{text("caf\xC3\xA9 \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
           // A BLOB is its bytes in standard base64, with padding.
           Case{blob(""), R"("")"},
           Case{blob("f"), R"("Zg==")"},
           Case{blob("fo"), R"("Zm8=")"},
           Case{blob("foo"), R"("Zm9v")"},
           Case{blob("foobar"), R"("Zm9vYmFy")"},
           Case{blob("\x00\xff\x3e\xff"sv), R"("AP8+/w==")"},
           Case{Value{}, "null"},
       }) {
    EXPECT_EQ(c.json, encode(c.value)) << c.json;
  }
}

TEST(ReplyEncodingTest, IntegersReadBackExactlyOverThe64BitRange) {
  // 2^53 + 1 is the first positive integer a double cannot hold: 9007199254740993 would come back
  // as 9007199254740992 if either side went through a double.
  std::vector<std::int64_t> integers = {std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max(),
                                        -(std::int64_t{1} << 53) - 1, (std::int64_t{1} << 53) + 1};
  std::mt19937_64 random(20261219);
  for (int i = 0; i < 10000; ++i) integers.push_back(static_cast<std::int64_t>(random()));
  for (const std::int64_t i : integers) {
    // Comparing variants also compares which alternative is held, so an integer read back as a
    // double fails even when the numbers agree.
    ASSERT_EQ(client::Value(i), readBack(encode(integer(i)))) << i;
  }
}

TEST(ReplyEncodingTest, RealsReadBackAsTheSameDouble) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // What random bits hardly ever give: both zeros, the extremes and the infinities.
  std::vector<double> reals = {-0.0,      0.0,       5e-324, -std::numeric_limits<double>::max(),
                               kInfinity, -kInfinity};
  std::mt19937_64 random(20261218);
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bits give a NaN or an infinity about once in 2048 draws. A NaN is written as null and
    // could not come back as a double, and the infinities are already in the list.
    if (std::isfinite(d)) reals.push_back(d);
  }
  for (const double d : reals) {
    const std::string json = encode(real(d));
    if (std::isfinite(d)) {
      // Without a point or an exponent, 3.0 would read back as the integer 3. "Infinity" has
      // neither character, so the check covers finite values alone.
      ASSERT_NE(std::string::npos, json.find_first_of(".e")) << json;
    }
    const client::Value back = readBack(json);
    ASSERT_TRUE(std::holds_alternative<double>(back)) << json;
    // The bytes are compared because == holds between -0.0 and 0.0 and would miss a lost sign.
    ASSERT_EQ(0, std::memcmp(&d, &std::get<double>(back), sizeof d)) << json;
  }
}

TEST(ReplyEncodingTest, ABytePastPlainTextIsSeenWhereverItStands) {
  // Plain text is skipped several bytes at a time: each byte that needs handling must be found
  // at every place within such a group, and at the end of the text.
  struct Case {
    std::string bytes;
    std::string json;
  };
  for (const Case& c : {
           Case{"\"", R"(\")"},
           Case{"\\", R"(\\)"},
           Case{"\n", R"(\n)"},
           Case{std::string(1, '\0'), R"(\u0000)"},
           Case{"\x1f", R"(\u001f)"},
           Case{"\xC3\xA9", "\xC3\xA9"},
           Case{"\xFF", "\xEF\xBF\xBD"},
           Case{" ", " "},  // the plain bytes nearest the special ones
           Case{"!", "!"},
           Case{"#", "#"},
           Case{"[", "["},
           Case{"]", "]"},
           Case{"\x7f", "\x7f"},
       }) {
    // The filler is 17 bytes in all, so the tested byte takes 18 places in a text of constant
    // length. That covers each offset within a group of 8 or 16 bytes, as well as the very start
    // and end.
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string before(at, 'a');
      const std::string after(17 - at, 'b');
      EXPECT_EQ("\"" + before + c.json + after + "\"", encodeString(before + c.bytes + after))
          << testing::PrintToString(c.bytes) << " at " << at;
    }
  }
}

TEST(ReplyEncodingTest, IllFormedTextBecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string bytes;
    std::string json;
  };
  // A well-formed beginning that breaks off counts as one unit: E2 82 awaits a third byte, so the
  // pair gives one U+FFFD. ED allows just 80 to 9F after it, and F4 just 80 to 8F, so ED A0 and F4
  // 90 fail at the second byte and each byte is replaced alone. The literal is split before "b"
  // because \x82b would be read as one hex escape.
  for (const Case& c : {
           Case{"\xFF", "\"" + r + "\""},
           Case{"a\xE2\x82"
                "b",
                "\"a" + r + "b\""},                        // one truncated sequence, one U+FFFD
           Case{"\xC0\xAF", "\"" + r + r + "\""},          // overlong: each byte
           Case{"\xED\xA0\x80", "\"" + r + r + r + "\""},  // surrogate: each byte
           Case{"\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""},
           Case{"x\xF0\x9F\x98", "\"x" + r + "\""},  // cut short at the end
       }) {
    const std::string json = encodeString(c.bytes);
    EXPECT_EQ(c.json, json) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(protocol::isValidUtf8(json));
    // None of these needs an escape: the text read back is the repaired bytes themselves.
    EXPECT_EQ(client::Value(c.json.substr(1, c.json.size() - 2)), readBack(json))
        << testing::PrintToString(c.bytes);
  }
}

TEST(ReplyEncodingTest, NullAndEveryValueInRowsParseAsOneJsonValue) {
  ReplyWriter writer;
  writer.clear();
  writer.beginRows();
  for (int r = 0; r < 2; ++r) {
    writer.beginRow();
    writer.value(integer(r));
    writer.value(real(r + 0.5));
    writer.value(text("t\n"));
    writer.value(Value{});
    writer.value(blob("b"));
    writer.endRow();
  }
  writer.endRows();
  writer.finish(Result::rows());
  const std::string json(writer.view());
  EXPECT_EQ(R"([[0,0.5,"t\n",null,"Yg=="],[1,1.5,"t\n",null,"Yg=="]])", json);
  const client::Outcome<client::Reply> parsed = client::parseReply(json);
  ASSERT_TRUE(parsed.ok()) << parsed.failure().message();
  // A blob comes back as a plain string, here "Yg==" for "b": nothing in the reply tells it from a
  // text with the same characters.
  const auto row = [](std::int64_t i, double d) {
    return client::Row{i, d, std::string("t\n"), nullptr, std::string("Yg==")};
  };
  EXPECT_EQ(client::Reply(client::Rows{row(0, 0.5), row(1, 1.5)}), *parsed);
}

TEST(ReplyEncodingTest, InfinityTokensParseBack) {
  ReplyWriter writer;
  writer.clear();
  writer.beginRow();
  writer.value(real(std::numeric_limits<double>::infinity()));
  writer.value(real(-std::numeric_limits<double>::infinity()));
  writer.endRow();
  writer.finish(Result::row());
  const std::string json(writer.view());
  EXPECT_EQ("[Infinity,-Infinity]", json);
  const client::Outcome<client::Reply> parsed = client::parseReply(json);
  ASSERT_TRUE(parsed.ok()) << parsed.failure().message();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  EXPECT_EQ(client::Reply(client::Row{kInfinity, -kInfinity}), *parsed);
}

TEST(ReplyEncodingTest, ResultsOtherThanRowsReplaceWhatWasWritten) {
  ReplyWriter writer;
  struct Case {
    Result result;
    std::string json;
  };
  for (const Case& c : {
           Case{Result::success(), "true"},
           Case{Result::noRow(), "null"},
           Case{Result::text("Velmora Running"), R"("Velmora Running")"},
           Case{Result::error("no\nsuch table: t"), R"("Error: no such table: t")"},
           Case{Result::error("a\r\nb\rc"), R"("Error: a b c")"},
       }) {
    writer.clear();
    writer.beginRows();
    writer.beginRow();
    // The row and the list are left open on purpose. finish must discard the partial array, or
    // "true" would follow its opening brackets. In the error texts a line break becomes one space,
    // and "\r\n" counts as one break.
    writer.value(integer(1));
    writer.finish(c.result);
    EXPECT_EQ(c.json, writer.view());
  }
}

TEST(ReplyBufferTest, KeepsItsBytesAsItGrowsIntoMappedStorage) {
  ReplyBuffer buffer;
  std::string expected;
  // Running to four times the threshold makes the buffer grow on both sides of it. Counting
  // numbers make each stretch of the text different, so a piece lost or moved while growing shows
  // up.
  for (int i = 0; expected.size() < 4 * ReplyBuffer::kMapThreshold; ++i) {
    const std::string piece = std::to_string(i) + ",";
    buffer.append(piece);
    expected += piece;
  }
  EXPECT_EQ(expected, buffer.view());
  EXPECT_GE(buffer.capacity(), ReplyBuffer::kMapThreshold);

  // Handed over, the storage keeps the bytes, and the buffer starts again from nothing.
  const ReplyBuffer::Storage storage = buffer.release();
  EXPECT_EQ(expected, std::string_view(storage.data, expected.size()));
  EXPECT_EQ(0u, buffer.size());
  buffer.append("[]");
  EXPECT_EQ("[]", buffer.view());
  ReplyBuffer::free(storage);
}

TEST(ReplyEncodingTest, LargeRepliesGrowTheBuffer) {
  std::string big(1 << 20, 'x');
  big[12345] = '"';
  const std::string json = encodeString(big);
  // The three extra bytes are the two enclosing quotes and one backslash. The opening quote moves
  // the character at 12345 to 12346, where its escape begins.
  EXPECT_EQ(big.size() + 3, json.size());
  EXPECT_EQ("\\\"", json.substr(12346, 2));
}

}  // namespace
}  // namespace velmora
