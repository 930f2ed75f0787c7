#include "unpack.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "decode.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The codes as the stream defines them: bit by bit, most significant first; a last incomplete
// code dropped.
Bytes plain_codes(std::uint8_t comp, const Bytes& data) {
  const std::size_t bits = comp == 1 ? 2 : 3;
  Bytes codes;
  if (comp != 1) {
    // Whole groups of three bytes give eight codes; a last group of one or two bytes the two
    // or five codes whose bits are all there.
    const std::size_t whole = data.size() / 3 * 8;
    const std::size_t rest = data.size() % 3;
    codes.resize(whole + (rest == 1 ? 2 : rest == 2 ? 5 : 0));
  } else {
    codes.resize(4 * data.size());
  }
  for (std::size_t c = 0; c < codes.size(); ++c) {
    std::uint8_t v = 0;
    for (std::size_t b = 0; b < bits; ++b) {
      const std::size_t bit = c * bits + b;
      v = static_cast<std::uint8_t>(v << 1 | ((data[bit / 8] >> (7 - bit % 8)) & 1));
    }
    codes[c] = v;
  }
  return codes;
}

// Both code sizes, every size up to a few vector widths and some larger ones, from every start
// alignment, into blocks of exactly the size: each form gives the bit-by-bit codes and their
// count, and reads nothing past the data (the sanitizer build checks).
TEST(CutCodes, EveryFormMatchesTheBitStreamForEverySizeAndAlignment) {
  std::mt19937 rng(3);
  for (const std::uint8_t comp : {std::uint8_t{1}, std::uint8_t{2}}) {
    for (const voxmill::UnpackForm form :
         {voxmill::UnpackForm::kPlain, voxmill::UnpackForm::kVector}) {
      if (!voxmill::unpack_form_available(comp, form)) continue;
      SCOPED_TRACE(testing::Message()
                   << "comp " << int{comp} << ", form " << static_cast<int>(form));
      std::vector<std::size_t> sizes;
      for (std::size_t n = 0; n <= 100; ++n) sizes.push_back(n);
      for (std::size_t n : {1000u, 4095u, 12288u, 12289u}) sizes.push_back(n);
      for (const std::size_t n : sizes) {
        for (std::size_t offset = 0; offset<16; offset += n> 100 ? 5 : 1) {
          SCOPED_TRACE(testing::Message() << n << " bytes from offset " << offset);
          Bytes block(offset + n);
          for (auto& b : block) b = static_cast<std::uint8_t>(rng());
          const Bytes data(block.begin() + static_cast<std::ptrdiff_t>(offset), block.end());
          const Bytes expected = plain_codes(comp, data);
          ASSERT_EQ(expected.size(), voxmill::code_count(comp, static_cast<std::uint32_t>(n)));
          // The source is the tail of a block of exactly its end, the codes exactly their room.
          Bytes got(expected.size());
          const std::size_t count =
              voxmill::cut_codes(comp, block.data() + offset, n, got.data(), form);
          ASSERT_EQ(count, expected.size());
          ASSERT_EQ(got, expected);
        }
      }
    }
  }
}

}  // namespace
