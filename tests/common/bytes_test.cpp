/*
 * Checks that 16- and 32-bit values are stored lowest byte first and read back unchanged, even
 * with all 32 bits set.
 */
#include "bytes.hpp"

#include <gtest/gtest.h>

TEST(Bytes, LittleEndianRoundTrip) {
  std::uint8_t b[4] = {};
  bytes::put_u32le(b, 0x12345678u);
  EXPECT_EQ(b[0], 0x78);
  EXPECT_EQ(b[3], 0x12);
  EXPECT_EQ(bytes::get_u32le(b), 0x12345678u);
  bytes::put_u16le(b, 0xBEEF);
  EXPECT_EQ(b[0], 0xEF);
  EXPECT_EQ(b[1], 0xBE);
  EXPECT_EQ(bytes::get_u16le(b), 0xBEEF);
  const std::uint8_t high[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(bytes::get_u32le(high), 0xFFFFFFFFu);
}
