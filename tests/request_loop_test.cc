// The request grammar, bad requests and the reply encoding, through the running service.
#include <string>

#include "tests/harness.h"
#include "tests/replies.h"
#include "velmora/request.h"

namespace velmora::test {
namespace {

// Raw requests, malformed ones among them, go to the running service, and the replies are compared
// as exact JSON text. After refusals, a well-formed request or a look for the .db file in the
// service's directory shows that nothing was opened and that the service still answers in step. A
// database opened by one request stays open for the later ones of the same test, so the order of
// requests matters.
class ProtocolTest : public ServiceTest {};

TEST_F(ProtocolTest, CommandsAreRecognisedExactly) {
  // Case counts and spaces are not trimmed. The final Close is recognised and fails only because
  // no database is open.
  ExpectReplies({
      {"init", R"("Velmora Running")"},
      // "init" and "Close" are whole requests; with fields they are no command at all.
      {"init~x", kUnknown},
      {"Close~", kUnknown},
      {"INIT", kUnknown},
      {"Init", kUnknown},
      {"connect~x", kUnknown},
      {"equery~SELECT 1~all~", kUnknown},
      {" init", kUnknown},
      {"", kUnknown},
      {"~", kUnknown},
      {"Close", kNoneOpen},
  });
}

TEST_F(ProtocolTest, MissingFieldsAreRefusedBeforeAnythingRuns) {
  // The form is checked before the database: with none open, these replies still name the missing
  // field. An empty field counts as present, so "eQuery~CREATE TABLE t(a)~" has its fetch mode and
  // lacks only the values.
  ExpectReplies({
      {"Connect", R"("Error: missing field: the form is Connect~name")"},
      {"eQuery", R"("Error: missing field: the form is eQuery~sql~fetch~values")"},
      {"eQuery~CREATE TABLE t(a)~",
       R"("Error: missing field: the form is eQuery~sql~fetch~values")"},
      {"mQuery~CREATE TABLE t(a)", R"("Error: missing field: the form is mQuery~sql~rows")"},
      {"sQuery", R"("Error: missing field: the form is sQuery~path")"},
      {"Connect~app", "true"},
      // Nothing of the refused requests ran.
      {"eQuery~SELECT count(*) FROM sqlite_schema~1~", "[0]"},
  });
}

TEST_F(ProtocolTest, FieldsBeyondThoseACommandReadsAreIgnored) {
  // An empty rows field of mQuery is one row with one empty value, hence the complaint about row
  // 1; an empty values field of eQuery holds no value.
  ExpectReplies({
      {"Connect~app~ignored~too", "true"},
      {"eQuery~SELECT 1~all~", "[[1]]"},
      {"eQuery~SELECT 1~all~~junk", "[[1]]"},
      {"eQuery~SELECT ?~all~x~junk", R"([["x"]])"},
      {"mQuery~CREATE TABLE t(a)~~junk", R"("Error: row 1: 1 value given for 0 placeholders")"},
      {"init", R"("Velmora Running")"},
  });
  EXPECT_TRUE(std::filesystem::exists(service_.directory() / "app.db"));
}

// The fields become SELECT 'a, then b' as the fetch mode, then all as the values. The reply names
// the SQL error, so the statement is parsed before the fetch mode is judged.
TEST_F(ProtocolTest, ATildeInsideSqlCutsIt) {
  ASSERT_EQ("true", Request("Connect~app"));
  // The statement receives "SELECT 'a", and the rest shifts into the following fields.
  EXPECT_EQ(R"("Error: unrecognized token: \"'a\"")", Request("eQuery~SELECT 'a~b'~all~"));
}

TEST_F(ProtocolTest, IllFormedUtf8IsRefusedAndTheServiceGoesOn) {
  for (const std::string& bytes : {
           std::string("init\xFF"),
           std::string("Connect~\xC0\xAF"),          // overlong
           std::string("Connect~\xED\xA0\x80"),      // surrogate
           std::string("Connect~\xF4\x90\x80\x80"),  // above U+10FFFF
           std::string("Connect~x\xE2\x82"),         // cut short
           std::string("\x80"),
       }) {
    EXPECT_EQ(kNotUtf8, Request(bytes)) << ::testing::PrintToString(bytes);
    // Asked after each bad request, so a reply lost or sent twice would show at once.
    EXPECT_EQ(R"("Velmora Running")", Request("init"));
  }
  // Nothing was opened by the refused requests.
  EXPECT_EQ(kNoneOpen, Request("Close"));
  // Well-formed UTF-8 beyond ASCII is accepted in a name and reaches the file name byte for byte.
  EXPECT_EQ("true", Request("Connect~caf\xC3\xA9"));
  EXPECT_TRUE(std::filesystem::exists(service_.directory() / "caf\xC3\xA9.db"));
}

TEST_F(ProtocolTest, ARequestOfSeveralFramesGetsOneErrorReply) {
  EXPECT_EQ(kMultipart, service_.requestFrames({"init", "init"}));
  // The first frame alone would be a valid request, and the last is 1 MiB long. All frames must be
  // consumed together, or the init below would get a reply meant for a leftover frame.
  EXPECT_EQ(kMultipart, service_.requestFrames({"Connect~app", "", std::string(1 << 20, 'x')}));
  EXPECT_EQ(R"("Velmora Running")", Request("init"));
  EXPECT_FALSE(std::filesystem::exists(service_.directory() / "app.db"));
}

TEST_F(ProtocolTest, EveryStorageClassIsEncoded) {
  ASSERT_EQ("true", Request("Connect~app"));
  // Reals keep a point or an exponent, so 3.0 stays apart from the integer 3, and 1e999 overflows
  // to Infinity, which strict JSON lacks. Blobs are sent as base64: x'00ff' becomes AP8=.
  // Ill-formed text gets U+FFFD, one for the byte ff and one for the cut sequence e2 82. The
  // expected literal is split before "A" because the hex escape would take in that letter.
  ExpectReplies({
      {"eQuery~SELECT 9223372036854775807, -9223372036854775807 - 1, 0~1~",
       "[9223372036854775807,-9223372036854775808,0]"},
      {"eQuery~SELECT 3.0, 0.1, 1e300, -2.5e-300, 1e999, -1e999~1~",
       "[3.0,0.1,1e+300,-2.5e-300,Infinity,-Infinity]"},
      {"eQuery~SELECT 'plain', 'say \"hi\"', 'a' || char(0) || 'b', char(10, 9, 1)~1~",
       R"(["plain","say \"hi\"","a\u0000b","\n\t\u0001"])"},
      {"eQuery~SELECT 'caf\xC3\xA9', CAST(x'ff41' AS TEXT), CAST(x'e282' AS TEXT)~1~",
       "[\"caf\xC3\xA9\",\"\xEF\xBF\xBD"
       "A\",\"\xEF\xBF\xBD\"]"},
      {"eQuery~SELECT x'', x'00ff', x'666f6f', NULL~1~", R"(["","AP8=","Zm9v",null])"},
  });
}

TEST_F(ProtocolTest, RepliesOfEverySizeArriveWhole) {
  ASSERT_EQ("true", Request("Connect~app"));
  // Copied into the message, handed over from the heap, and handed over mapped, in turns.
  for (const int bytes : {5, 20'000, 300'000, 5, 20'000, 20'000, 300'000, 300'000, 5}) {
    // hex() writes two digits for each zero byte, so 300,000 bytes give 600,000 zeros between the
    // quotes.
    const std::string expected = "[\"" + std::string(2 * bytes, '0') + "\"]";
    EXPECT_EQ(expected,
              Request(client::queryRequest("SELECT hex(zeroblob(?))", client::Fetch::first(),
                                           {std::to_string(bytes)})
                          .value()))
        << bytes;
  }
}

}  // namespace
}  // namespace velmora::test
