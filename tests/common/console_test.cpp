/*
 * Checks that a capture joins successive prints and keeps a 2000-character argument whole.
 */
#include "console.hpp"

#include <gtest/gtest.h>

TEST(Console, CaptureTakesFormattedTextOfAnyLength) {
  console::Capture capture;
  console::print("\nRead %s", "LOG");
  const std::string long_text(2000, 'x');
  console::print(" %s", long_text.c_str());
  EXPECT_EQ(capture.text(), "\nRead LOG " + long_text);
}
