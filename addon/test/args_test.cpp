/*
 * Checks that WindowFromBytes reads a window number from the first four bytes, lowest byte first,
 * and refuses shorter or null input.
 */
#include <gtest/gtest.h>

#include "module/js_callback.h"

TEST(WindowArgument, ReadsFourLittleEndianBytes) {
  const uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12, 0xff};
  EXPECT_EQ(WindowFromBytes(bytes, 4), 0x12345678u);
  EXPECT_EQ(WindowFromBytes(bytes, 5), 0x12345678u);
  EXPECT_FALSE(WindowFromBytes(bytes, 3).has_value());
  EXPECT_FALSE(WindowFromBytes(nullptr, 4).has_value());
}
