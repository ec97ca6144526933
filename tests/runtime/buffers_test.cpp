// The byte buffers: exact growth, consumed space reused before growing,
// positions back to 0 when drained, and reads that hand out pointers into
// the block.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "uKepComport.h"

namespace kep {
namespace {

// One operation on a transmit buffer; Write appends and Prepend puts back Len
// bytes of a running pattern, Read asks for Len bytes.
struct Op {
  enum Kind { Write, Read, Empty, Clear, Grow, Prepend } kind;
  // Passed on as it is to Write, Read and Prepend, so rows can use 0 and negative lengths. Grow
  // takes it cast to unsigned, where -1 would become 4294967295. Empty and Clear ignore it.
  int32_t len = 0;
};

// Short builders that let a whole sequence fit on one line of the table below.
Op W(int32_t len) { return {Op::Write, len}; }
Op R(int32_t len) { return {Op::Read, len}; }
Op G(int32_t len) { return {Op::Grow, len}; }
Op P(int32_t len) { return {Op::Prepend, len}; }
const Op kEmpty{Op::Empty};
const Op kClear{Op::Clear};

// In each row count equals writePtr - readPtr, as in 130 - 40 = 90, and writePtr does not exceed
// capacity.
struct Shape {
  int32_t count;
  uint32_t capacity;
  int32_t readPtr;
  int32_t writePtr;
};

// A sequence run on a new buffer, with the shape checked only after its last operation. The name
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct TxCase {
  const char* name;
  std::vector<Op> ops;
  Shape expected;
};

// googletest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const TxCase& c, std::ostream* os) { *os << c.name; }

class TxBufferShapeTest : public ::testing::TestWithParam<TxCase> {};

TEST_P(TxBufferShapeTest, EndsInTheExpectedShape) {
  TKepTxBuffer buffer;
  // Each Write and Prepend copies from the start of this array, so a row must not use a length
  // above 1000. The contents are not compared here, only the shape.
  std::vector<uint8_t> pattern(1000);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i);
  for (const Op& op : GetParam().ops) {
    switch (op.kind) {
      case Op::Write:
        buffer.Write(pattern.data(), op.len);
        break;
      // The result is dropped on purpose: rows such as R(0) expect Read to refuse, and the shape
      // at the end shows whether it changed anything.
      case Op::Read: {
        const uint8_t* data = nullptr;
        int32_t len = op.len;
        buffer.Read(data, len);
        break;
      }
      case Op::Empty:
        buffer.Empty();
        break;
      case Op::Clear:
        buffer.Clear();
        break;
      case Op::Grow:
        buffer.Grow(static_cast<uint32_t>(op.len));
        break;
      case Op::Prepend:
        buffer.Prepend(pattern.data(), op.len);
        break;
    }
  }
  const Shape& want = GetParam().expected;
  EXPECT_EQ(buffer.Count(), want.count);
  EXPECT_EQ(buffer.Capacity(), want.capacity);
  EXPECT_EQ(buffer.ReadPtr(), want.readPtr);
  EXPECT_EQ(buffer.WritePtr(), want.writePtr);
  // The block exists exactly when the capacity is above 0.
  EXPECT_EQ(buffer.Data() != nullptr, want.capacity != 0);
}

// After W(100), R(40), 60 bytes are unread. W(50) moves them to the front, which frees 40, and
// grows the block by the missing 10 to 110. With G(50) in between, 50 bytes are free at the end,
// so W(30) fits and the read position stays at 40. P(30) fits into the 40 consumed bytes and
// lowers the read position to 10, while P(50) is 10 short and grows the block to 110.
INSTANTIATE_TEST_SUITE_P(
    Sequences, TxBufferShapeTest,
    ::testing::Values(
        TxCase{"NewBuffer", {}, {0, 0, 0, 0}},
        TxCase{"WritesOfNothingAllocateNothing", {W(0), W(-1), W(INT32_MIN)}, {0, 0, 0, 0}},
        TxCase{"FirstWriteAllocatesExactly", {W(100)}, {100, 100, 0, 100}},
        TxCase{"FurtherWriteGrowsByTheShortfall", {W(100), W(50)}, {150, 150, 0, 150}},
        TxCase{"ConsumedSpaceIsReusedBeforeGrowing", {W(100), R(40), W(10)}, {70, 100, 0, 70}},
        TxCase{"GrowsOnlyByTheShortfallAfterMovingUnreadBytes", {W(100), R(40), W(50)}, {110, 110, 0, 110}},
        TxCase{"NothingMovesWhileTheWriteFits", {W(100), G(50), R(40), W(30)}, {90, 150, 40, 130}},
        TxCase{"ReadingEverythingResetsThePositions", {W(100), R(500)}, {0, 100, 0, 0}},
        TxCase{"WriteAfterDrainLandsAtZeroWithoutGrowing", {W(100), R(100), W(60)}, {60, 100, 0, 60}},
        TxCase{"ReadsOfNothingChangeNothing", {W(100), R(0), R(-7)}, {100, 100, 0, 100}},
        TxCase{"EmptyKeepsTheBlock", {W(100), R(30), kEmpty}, {0, 100, 0, 0}},
        TxCase{"WriteAfterEmptyReusesTheBlock", {W(100), kEmpty, W(80)}, {80, 100, 0, 80}},
        TxCase{"ClearReleasesTheBlock", {W(100), kClear}, {0, 0, 0, 0}},
        TxCase{"WriteAfterClearAllocatesAnew", {W(100), kClear, W(10)}, {10, 10, 0, 10}},
        TxCase{"GrowOfNothingChangesNothing", {G(0)}, {0, 0, 0, 0}},
        TxCase{"GrowAddsExactlyItsCount", {W(10), G(5), G(0)}, {10, 15, 0, 10}},
        TxCase{"WriteUsesGrownSpaceFirst", {G(64), W(64)}, {64, 64, 0, 64}},
        TxCase{"OnlyClearShrinks", {W(100), R(100), kEmpty, W(5), R(5)}, {0, 100, 0, 0}},
        TxCase{"PrependOfNothingChangesNothing", {W(10), P(0), P(-1)}, {10, 10, 0, 10}},
        TxCase{"PrependToAnEmptyBufferAllocatesExactly", {P(20)}, {20, 20, 0, 20}},
        TxCase{"PrependFillsConsumedSpaceFirst", {W(100), R(40), P(30)}, {90, 100, 10, 100}},
        TxCase{"PrependMovesTheUnreadBytesUpByTheShortfall", {W(100), R(40), P(50)}, {110, 110, 0, 110}}),
    [](const ::testing::TestParamInfo<TxCase>& p) { return std::string(p.param.name); });

TEST(TxBufferTest, ReadOfNothingLeavesItsArgumentsUntouched) {
  // An address that is neither null nor inside the block, so any assignment to data shows up.
  const uint8_t sentinel[1] = {0};
  struct Attempt {
    int32_t written;  // bytes in the buffer
    int32_t asked;
  };
  for (const Attempt attempt : {Attempt{0, 10}, Attempt{0, 0}, Attempt{5, 0}, Attempt{5, -1},
                                Attempt{5, INT32_MIN}}) {
    SCOPED_TRACE(testing::Message() << attempt.written << " written, " << attempt.asked << " asked");
    TKepTxBuffer buffer;
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    // With 0 written no block is allocated, so the first two attempts read from a buffer that has
    // none.
    buffer.Write(bytes, attempt.written);
    const uint8_t* data = sentinel;
    int32_t len = attempt.asked;
    EXPECT_FALSE(buffer.Read(data, len));
    EXPECT_EQ(data, sentinel);
    EXPECT_EQ(len, attempt.asked);
    EXPECT_EQ(buffer.Count(), attempt.written);
  }
}

TEST(TxBufferTest, ReadHandsOutPointersIntoTheBlockInOrder) {
  TKepTxBuffer buffer;
  const std::string first(100, 'a');
  const std::string second = "0123456789";
  buffer.Write(first.data(), 100);

  const uint8_t* data = nullptr;
  // len goes in as the number of bytes wanted and comes out as the number handed out.
  int32_t len = 40;
  ASSERT_TRUE(buffer.Read(data, len));
  EXPECT_EQ(data, buffer.Data());
  EXPECT_EQ(len, 40);
  EXPECT_EQ(buffer.Count(), 60);

  // The write needs room: the unread bytes move to the front first.
  buffer.Write(second.data(), 10);
  // Asks for more than there is: len comes back as 70, the 60 bytes left of the first write plus
  // the 10 of the second.
  len = 1000;
  ASSERT_TRUE(buffer.Read(data, len));
  EXPECT_EQ(data, buffer.Data());
  // Must stop the test on a mismatch, because the next line reads 70 bytes through data.
  ASSERT_EQ(len, 70);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 70), std::string(60, 'a') + second);
  EXPECT_EQ(buffer.Count(), 0);
  EXPECT_EQ(buffer.ReadPtr(), 0);
  EXPECT_EQ(buffer.WritePtr(), 0);
}

TEST(TxBufferTest, BytesHandedOutStayInPlaceUntilTheNextWrite) {
  TKepTxBuffer buffer;
  buffer.Write("abcdef", 6);
  const uint8_t* data = nullptr;
  int32_t len = 6;
  ASSERT_TRUE(buffer.Read(data, len));
  // Empty resets positions but neither frees nor overwrites the block, so a pointer from Read
  // outlives it. Clear releases the block, and a Write may move the bytes, so data must not be
  // used after either.
  buffer.Empty();  // drained already; the bytes are still where Read said
  EXPECT_EQ(std::memcmp(data, "abcdef", 6), 0);
}

// A transfer that is appended to while it runs never drains the buffer: the
// block holds what is waiting, not everything that passed through it.
TEST(TxBufferTest, BufferNeverDrainedStaysAsLargeAsWhatItHolds) {
  TKepTxBuffer buffer;
  std::string sent;
  std::string taken;
  for (int round = 0; round < 10000; ++round) {
    // The letter changes with each round, so bytes lost or repeated between rounds would show in
    // the comparison.
    const std::string bytes(1000, static_cast<char>('a' + round % 26));
    buffer.Write(bytes.data(), 1000);
    sent += bytes;
    const uint8_t* data = nullptr;
    // Round 0 writes 1000 and takes 500. Each later round brings the 500 left over to 1500 and
    // takes 1000, so 1500 is the most the block has to hold although 10,000,000 bytes pass
    // through.
    int32_t len = round == 0 ? 500 : 1000;  // always 500 bytes left behind
    ASSERT_TRUE(buffer.Read(data, len));
    taken.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  }
  EXPECT_EQ(buffer.Count(), 500);
  EXPECT_LE(buffer.Capacity(), 1500u);
  // Only the part taken is compared, as the last 500 bytes are still in the buffer. Comparing to 0
  // inside EXPECT_TRUE keeps a failure from printing megabytes.
  EXPECT_TRUE(sent.compare(0, taken.size(), taken) == 0);
}

TEST(TxBufferTest, WriteOrPrependPastTheSignedRangeRaisesAndChangesNothing) {
  for (const bool prepend : {false, true}) {
    SCOPED_TRACE(prepend ? "Prepend" : "Write");
    TKepTxBuffer buffer;
    // The byte already held is what breaks the limit: 1 + INT32_MAX is 2147483648, one past the
    // signed range.
    buffer.Write("x", 1);
    // Raised before a byte is copied, so the short source is never read past its end.
    const char source[4] = "abc";
    EXPECT_THROW(prepend ? buffer.Prepend(source, INT32_MAX) : buffer.Write(source, INT32_MAX), EOutOfMemory);
    EXPECT_EQ(buffer.Count(), 1);
    EXPECT_EQ(buffer.Capacity(), 1u);
    EXPECT_EQ(buffer.ReadPtr(), 0);
    EXPECT_EQ(buffer.WritePtr(), 1);
    EXPECT_EQ(buffer.Data()[0], 'x');
  }
}

TEST(TxBufferTest, PrependedBytesComeOutFirst) {
  // Consumed space in front of the unread bytes: none, too little, enough.
  for (const int32_t front : {0, 1, 4}) {
    SCOPED_TRACE(front);
    TKepTxBuffer buffer;
    const std::string written = std::string(static_cast<size_t>(front), '.') + "cdef";
    buffer.Write(written.data(), static_cast<int32_t>(written.size()));
    const uint8_t* data = nullptr;
    int32_t len = front;
    // Skipped for 0, since a Read of nothing returns false and would fail the assertion.
    if (front != 0) {
      ASSERT_TRUE(buffer.Read(data, len));
    }
    // With front 0 the block must grow by 2, with front 1 by 1. With front 4 the two bytes go into
    // positions 2 and 3, just before the unread ones, and nothing moves.
    buffer.Prepend("ab", 2);
    len = 100;
    ASSERT_TRUE(buffer.Read(data, len));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)), "abcdef");
  }
}

TEST(CustomBufferTest, ReceiveBufferStartsEmptyWithoutABlock) {
  TKepCommBuffer buffer;
  EXPECT_EQ(buffer.Data(), nullptr);
  EXPECT_EQ(buffer.Capacity(), 0u);
  EXPECT_EQ(buffer.ReadPtr(), 0);
  EXPECT_EQ(buffer.WritePtr(), 0);
  EXPECT_EQ(buffer.LineEndPtr(), 0);
  // Grow adds room, not data: the block appears, but the write position stays at 0.
  buffer.Grow(16);
  EXPECT_NE(buffer.Data(), nullptr);
  EXPECT_EQ(buffer.Capacity(), 16u);
  EXPECT_EQ(buffer.WritePtr(), 0);
}

TEST(CustomBufferTest, GrowKeepsTheContentsAndFailsWithoutChange) {
  TKepTxBuffer buffer;
  buffer.Write("kept", 4);
  buffer.Grow(1 << 20);  // large enough to move the block
  EXPECT_EQ(buffer.Capacity(), 4u + (1u << 20));
  EXPECT_EQ(std::memcmp(buffer.Data(), "kept", 4), 0);

  // A size past what the positions address fails before anything is
  // reallocated.
  const uint8_t* before = buffer.Data();
  // The smallest count that is too large: it would bring the capacity to MaxCapacity + 1.
  EXPECT_THROW(buffer.Grow(TKepCustomBuffer::MaxCapacity - buffer.Capacity() + 1), EOutOfMemory);
  // Added in 32 bits, this count would wrap to one less than the present capacity, so a check made
  // on the wrapped sum would miss it.
  EXPECT_THROW(buffer.Grow(UINT32_MAX), EOutOfMemory);
  EXPECT_EQ(buffer.Capacity(), 4u + (1u << 20));
  EXPECT_EQ(buffer.Data(), before);
  EXPECT_EQ(buffer.Count(), 4);
  EXPECT_EQ(std::memcmp(buffer.Data(), "kept", 4), 0);
}

}  // namespace
}  // namespace kep
