/*
 * Checks that the fields of a 44-byte WAV header are read little-endian from their offsets and
 * that writing the header back restores the same bytes.
 */
#include "wav_header.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(WavHeader, FieldsAreReadLittleEndianWhereTheyLie) {
  Bytes b(44);
  // Byte i holds i + 1, so a value shows its place: 0x08070605 comes from offsets 4 to 7.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  const voxmill::WAV_HD hd = voxmill::get_wav_header(b.data());
  EXPECT_EQ(hd.main_length, 0x08070605u);
  EXPECT_EQ(hd.sub_length, 0x14131211u);
  EXPECT_EQ(hd.format, 0x1615);
  EXPECT_EQ(hd.modus, 0x1817);
  EXPECT_EQ(hd.sample_fq, 0x1C1B1A19u);
  EXPECT_EQ(hd.byte_p_sec, 0x201F1E1Du);
  EXPECT_EQ(hd.byte_p_spl, 0x2221);
  EXPECT_EQ(hd.bit_p_spl, 0x2423);
  EXPECT_EQ(hd.data_length, 0x2C2B2A29u);
  // Comparing the whole block also covers the tags, which have no check of their own above.
  Bytes back(44);
  voxmill::put_wav_header(hd, back.data());
  EXPECT_EQ(back, b);
}

}  // namespace
