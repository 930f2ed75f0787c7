/*
 * Checks the 16-byte header's layout by writing records to bytes and reading bytes back, against
 * fixed arrays.
 */
#include "zvd.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace voxmill {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes 0-4 are the tag, 5 is no, 6-9 res, 10-11 comp (low byte first), 12-15 res1.
const Bytes kHeader3 = {0x5A, 0x79, 0x58, 0x45, 0x4C, 0x02, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0};
const Bytes kHeader2 = {0x5A, 0x79, 0x58, 0x45, 0x4C, 0x02, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0};

TEST(ZvdHeader, HeaderIsWrittenAndReadFieldByField) {
  const struct {
    std::uint16_t comp;
    const Bytes& bytes;
  } cases[] = {{2, kHeader3}, {1, kHeader2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comp);
    ZVD hd = zvd;  // the program-start record
    hd.comp = c.comp;
    Bytes b(kZvdHeaderSize);
    put_zvd_header(hd, b.data());
    EXPECT_EQ(b, c.bytes);
    EXPECT_EQ(get_zvd_header(b.data()).comp, c.comp);
  }
  // Every field travels, little-endian.
  const Bytes odd = {'A', 'B', 'C', 'D', 'E', 7, 1, 2, 3, 4, 0x01, 0x01, 5, 6, 7, 8};
  const ZVD hd = get_zvd_header(odd.data());
  EXPECT_EQ(hd.no, 7);
  EXPECT_EQ(hd.res[0], 0x0201);
  EXPECT_EQ(hd.res[1], 0x0403);
  // 1 + 1 * 256: a reader that took just one byte of comp would give 1.
  EXPECT_EQ(hd.comp, 257);
  EXPECT_EQ(hd.res1[0], 0x0605);
  EXPECT_EQ(hd.res1[1], 0x0807);
  // The tag bytes A to E are checked only by this round trip.
  Bytes back(kZvdHeaderSize);
  put_zvd_header(hd, back.data());
  EXPECT_EQ(back, odd);
}

}  // namespace
}  // namespace voxmill
