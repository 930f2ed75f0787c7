#include "console.hpp"

#include <gtest/gtest.h>

TEST(Console, CaptureTakesFormattedTextOfAnyLength) {
  console::Capture capture;
  console::print("\nRead %s", "LOG");
  const std::string long_text(2000, 'x');
  console::print(" %s", long_text.c_str());
  EXPECT_EQ(capture.text(), "\nRead LOG " + long_text);
}

// voxmill --info takes the text of the loader's messages while a test may capture its own.
TEST(Console, CapturesNestAndTheOuterOneGetsWhatFollowsTheInner) {
  console::Capture outer;
  console::print("a");
  {
    console::Capture inner;
    console::print("b");
    EXPECT_EQ(inner.text(), "b");
  }
  console::print("c");
  EXPECT_EQ(outer.text(), "ac");
}
