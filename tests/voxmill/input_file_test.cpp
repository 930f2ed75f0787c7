#include "input_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "tempdir.hpp"

namespace voxmill {
namespace {

using Bytes = std::vector<std::uint8_t>;

class InputFileTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
};

TEST_F(InputFileTest, ReportsLengthKindAndShortReads) {
  testsupport::write_file(dir.file("f"), Bytes{1, 2, 3, 4, 5});
  InputFile in;
  ASSERT_TRUE(in.open(dir.file("f")));
  EXPECT_EQ(in.path(), dir.file("f"));
  EXPECT_TRUE(in.is_regular());
  EXPECT_EQ(in.length(), 5u);
  std::uint8_t b[8] = {};
  EXPECT_TRUE(in.read_at(2, b, 3));
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(b[2], 5);
  EXPECT_FALSE(in.read_at(3, b, 3));  // only two are left
  EXPECT_FALSE(in.read_at(6, b, 1));  // past the end

  InputFile missing;
  EXPECT_FALSE(missing.open(dir.file("none")));
  // A FIFO without a writer opens at once and is not taken for a regular file.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  InputFile fifo;
  ASSERT_TRUE(fifo.open(dir.file("fifo")));
  EXPECT_FALSE(fifo.is_regular());
}

}  // namespace
}  // namespace voxmill
