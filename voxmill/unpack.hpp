// The code cutting of the decoder: code bytes into one code per byte, 2-bit codes four to a byte
// and 3-bit codes eight to a group of three bytes, most significant bits first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voxmill {

// Cuts `size` code bytes into codes of code size `comp` (1: 2-bit, else 3-bit) in stream order,
// one code per byte at `codes` (room for code_count(comp, size)); returns their number. Never
// reads past `size` bytes; a size that is not a multiple of three ends in an incomplete group
// (3-bit codes), of which only the codes whose bits are all there are cut. On x86-64 the bulk
// goes in vectors (SSE2 for 2-bit codes, SSSE3 for 3-bit ones where the processor has it).
std::size_t cut_codes(std::uint8_t comp, const std::uint8_t* data, std::size_t size,
                      std::uint8_t* codes);

// The forms cut_codes chooses from, for the tests that hold the vector one to the plain one.
enum class UnpackForm { kPlain, kVector };
bool unpack_form_available(std::uint8_t comp, UnpackForm form);
// cut_codes with the bulk in `form`, which must be available.
std::size_t cut_codes(std::uint8_t comp, const std::uint8_t* data, std::size_t size,
                      std::uint8_t* codes, UnpackForm form);

}  // namespace voxmill
