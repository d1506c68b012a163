/*
 * Checks how requests are cut, by turning the resulting pieces into one printable string and
 * comparing it with the expected text. Small helpers run a cutter without a limit, and the last
 * test sets limits to see what is counted and what is stored.
 */
#include "service/request_cutting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {
namespace {

// The angle brackets make empty pieces visible: "" means no piece at all, while "<>" is one empty
// piece.
std::string join(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '|';
    out += '<';
    out.append(pieces[i]);
    out += '>';
  }
  return out;
}

std::string fields(std::string_view message) {
  const Fields f = cutFields(message);
  return join(std::vector<std::string_view>(f.field.begin(), f.field.begin() + f.count));
}

TEST(RequestCuttingTest, FieldsKeepEmptyOnesAndStopAtTheMostACommandReads) {
  EXPECT_EQ("<>", fields(""));
  EXPECT_EQ("<init>", fields("init"));
  EXPECT_EQ("<a>|<>|<b>", fields("a~~b"));
  EXPECT_EQ("<Close>|<>", fields("Close~"));
  EXPECT_EQ("<eQuery>|<SELECT 1>|<all>|<>", fields("eQuery~SELECT 1~all~"));
  // The fourth field ends at the next "~"; what follows is never read.
  EXPECT_EQ("<a>|<b>|<c>|<d>", fields("a~b~c~d~e~f"));
  EXPECT_EQ("<>|<>|<>|<>", fields("~~~~~~"));
}

std::string values(std::string_view field) {
  // The vector starts with an old entry, so a cutter that appended without clearing would be
  // caught.
  std::vector<std::string_view> out{"stale"};
  const std::size_t count = ValueCutter(field).cut(out, SIZE_MAX);
  EXPECT_EQ(count, out.size()) << field;
  return join(out);
}

TEST(RequestCuttingTest, QueryValues) {
  EXPECT_EQ("", values(""));  // no values at all
  EXPECT_EQ("<7>", values("7"));
  EXPECT_EQ("<>|<>", values(","));
  EXPECT_EQ("<a>|<>|<b>|<>", values("a,,b,"));
}

std::string rows(std::string_view field) {
  BatchCutter cutter(field);
  std::vector<std::string_view> row{"stale"};
  std::string out;
  while (cutter.next(row, SIZE_MAX) > 0) {
    out += '[';
    out += join(row);
    out += ']';
  }
  return out;
}

TEST(RequestCuttingTest, BatchRows) {
  EXPECT_EQ("[<>]", rows(""));  // one row of one empty value
  EXPECT_EQ("[<1>|<x>][<2>|<y>][<3>|<z>]", rows("1,x/^/2,y/^/3,z"));
  EXPECT_EQ("[<1>][<2>|<3>|<4>]", rows("1/^/2,3,4"));  // rows may differ in length
  EXPECT_EQ("[<>][<>]", rows("/^/"));
  // After the first separator "^/b" remains. Its "^/" lacks the leading slash, which the first
  // match has used up.
  EXPECT_EQ("[<a>][<^/b>]", rows("a/^/^/b"));  // found left to right, no overlap
  EXPECT_EQ("[<a/^b>]", rows("a/^b"));
  EXPECT_EQ("[<a>|</^>]", rows("a,/^"));
}

TEST(RequestCuttingTest, ValuesPastTheMostAreCountedButNotCut) {
  std::vector<std::string_view> out{"stale"};
  EXPECT_EQ(3u, ValueCutter("a,b,c").cut(out, 2));
  EXPECT_EQ("<stale>", join(out));
  EXPECT_EQ(3u, ValueCutter("a,b,c").cut(out, 3));
  EXPECT_EQ("<a>|<b>|<c>", join(out));
  // An empty field has no values, which is within a limit of 0, so `out` is cleared here and not
  // left as it was.
  EXPECT_EQ(0u, ValueCutter("").cut(out, 0));
  EXPECT_EQ("", join(out));

  BatchCutter cutter("1,2/^/3/^/4,5,6/^/7");
  EXPECT_EQ(2u, cutter.next(out, 2));
  EXPECT_EQ("<1>|<2>", join(out));
  EXPECT_EQ(1u, cutter.next(out, 2));
  EXPECT_EQ("<3>", join(out));
  EXPECT_EQ(3u, cutter.next(out, 2));  // counted, and the row after it still follows
  // This is still the row before: "4,5,6" has three values against a limit of two, so `out` was
  // not touched.
  EXPECT_EQ("<3>", join(out));
  EXPECT_EQ(1u, cutter.next(out, 2));
  EXPECT_EQ("<7>", join(out));
  EXPECT_EQ(0u, cutter.next(out, 2));
}

}  // namespace
}  // namespace velmora
