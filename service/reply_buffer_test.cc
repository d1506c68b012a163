#include "service/reply_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/reply_writer.h"

namespace velmora {
namespace {

// Fills `buffer` to `size` bytes of 'x' in pieces of `piece`.
void fill(ReplyBuffer& buffer, std::size_t size, std::size_t piece) {
  const std::string bytes(piece, 'x');
  while (buffer.size() < size) {
    buffer.append(std::string_view(bytes).substr(0, std::min(piece, size - buffer.size())));
  }
}

TEST(ReplyBufferTest, GrowsUpToItsLimitAndNoFurther) {
  struct Case {
    std::size_t limit;
    std::size_t piece;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {1000, 7, "the reply would pass 1000 bytes; fetch fewer or smaller rows"},
      // Heap storage that a limit cuts short of the next doubling.
      {100'000, 4096, "the reply would pass 100000 bytes; fetch fewer or smaller rows"},
      // Mapped storage, the limit between two doublings and then on one.
      {300'000, 65536, "the reply would pass 300000 bytes; fetch fewer or smaller rows"},
      {1 << 20, 1, "the reply would pass 1 MiB; fetch fewer or smaller rows"},
      {3 << 20, 100'000, "the reply would pass 3 MiB; fetch fewer or smaller rows"},
  };
  for (const Case& c : cases) {
    ReplyBuffer buffer(c.limit);
    fill(buffer, c.limit, c.piece);
    EXPECT_EQ(c.limit, buffer.size()) << c.limit;
    EXPECT_LE(buffer.capacity(), c.limit) << c.limit;
    EXPECT_EQ(std::string(c.limit, 'x'), buffer.view()) << c.limit;
    try {
      buffer.push_back('y');
      ADD_FAILURE() << "a byte past the limit of " << c.limit << " was taken";
    } catch (const ReplyTooLarge& e) {
      EXPECT_EQ(c.refusal, e.what());
    }
    // What was written stays whole, and a buffer emptied takes as much again.
    EXPECT_EQ(c.limit, buffer.size()) << c.limit;
    EXPECT_EQ('x', buffer.view().back()) << c.limit;
    buffer.clear();
    fill(buffer, c.limit, c.piece);
    EXPECT_EQ(c.limit, buffer.size()) << c.limit;
  }
}

TEST(ReplyBufferTest, OneRequestOfRoomPastTheLimitIsRefusedWhole) {
  ReplyBuffer buffer(1000);
  buffer.append(std::string(600, 'x'));
  EXPECT_THROW(buffer.reserve(401), ReplyTooLarge);
  EXPECT_EQ(600u, buffer.size());
  buffer.reserve(400);
  EXPECT_EQ(1000u, buffer.capacity());
}

TEST(ReplyBufferTest, AReplyThatFailedLargeGivesItsStorageBack) {
  ReplyWriter writer;
  writer.beginRows();
  writer.beginRow();
  const std::string big(ReplyBuffer::kMapThreshold, 'x');
  writer.value(Value{Value::Type::kText, 0, 0, big});
  ASSERT_GE(writer.buffer().capacity(), ReplyBuffer::kMapThreshold);
  // The statement fails part-way: its error replaces the rows, in storage of the usual size.
  writer.finish(Result::error("interrupted"));
  EXPECT_EQ(R"("Error: interrupted")", writer.view());
  EXPECT_LT(writer.buffer().capacity(), ReplyBuffer::kMapThreshold);

  // Small storage is kept from one reply to the next.
  writer.clear();
  writer.finish(Result::success());
  const std::size_t kept = writer.buffer().capacity();
  writer.clear();
  writer.finish(Result::noRow());
  EXPECT_EQ("null", writer.view());
  EXPECT_EQ(kept, writer.buffer().capacity());
}

}  // namespace
}  // namespace velmora
