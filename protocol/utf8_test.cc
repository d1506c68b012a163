#include "protocol/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::protocol {
namespace {

TEST(Utf8Test, AcceptsWellFormedText) {
  for (const std::string& text : {
           std::string(""), std::string("plain ASCII, long enough to take the eight-byte path"),
           std::string("a\0b", 3),
           std::string("\xC2\x80"),                      // U+0080, the first two-byte form
           std::string("\xDF\xBF"),                      // U+07FF
           std::string("\xE0\xA0\x80"),                  // U+0800
           std::string("\xED\x9F\xBF"),                  // U+D7FF, just below the surrogates
           std::string("\xEE\x80\x80"),                  // U+E000, just above them
           std::string("\xEF\xBF\xBF"),                  // U+FFFF
           std::string("\xF0\x90\x80\x80"),              // U+10000
           std::string("\xF4\x8F\xBF\xBF"),              // U+10FFFF, the last code point
           std::string("caf\xC3\xA9 \xF0\x9F\x98\x80"),  // é and an emoji
       }) {
    EXPECT_TRUE(isValidUtf8(text)) << testing::PrintToString(text);
  }
}

TEST(Utf8Test, RefusesIllFormedText) {
  for (const std::string& text : {
           std::string("\x80"),  // a lone continuation byte
           std::string("\xBF"),
           std::string("\xC0\xAF"),          // overlong '/'
           std::string("\xC1\xBF"),          // overlong U+007F
           std::string("\xE0\x9F\xBF"),      // overlong U+07FF
           std::string("\xF0\x8F\xBF\xBF"),  // overlong U+FFFF
           std::string("\xED\xA0\x80"),      // U+D800, a surrogate
           std::string("\xED\xBF\xBF"),      // U+DFFF
           std::string("\xF4\x90\x80\x80"),  // U+110000
           std::string("\xF5\x80\x80\x80"),
           std::string("\xFF"),
           std::string("\xC3"),  // cut short at the end
           std::string("\xE2\x82"),
           std::string("\xF0\x9F\x98"),
           std::string("\xC3(x"),  // a lead byte without its continuation
           std::string("long enough ASCII first, then \xFE"),
       }) {
    EXPECT_FALSE(isValidUtf8(text)) << testing::PrintToString(text);
  }
}

TEST(Utf8Test, IllFormedSequencesSpanTheirMaximalSubpart) {
  struct Case {
    std::string bytes;
    int expected;
  };
  for (const Case& c : {
           Case{"\xE2\x82\xAC", 3},  // well-formed: its length
           Case{"\xE2\x82", -2},     // a truncated sequence is one subpart
           Case{"\xE2\x82(", -2},
           Case{"\xF0\x9F\x98(", -3},
           Case{"\xED\xA0\x80", -1},  // a surrogate's second byte is already wrong
           Case{"\xC0\xAF", -1},
           Case{"\x80\x80", -1},
       }) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(c.expected, utf8SequenceAt(p, p + c.bytes.size())) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace velmora::protocol
