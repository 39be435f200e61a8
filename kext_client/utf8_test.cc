/*
 * Tests the UTF-8 check, the replacement of malformed bytes and the reading of fixed-width fields,
 * using short literals at the edges of what is well formed.
 */
#include "kext_client/utf8.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(Utf8Test, Validity) {
  struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},              // cut
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8Test, ReplacesEachBadByte) {
  // The literal is split before "b" because b is a hex digit and would be taken into the \xFE
  // escape.
  EXPECT_EQ(ReplaceInvalidUtf8("a\xFF\xFE" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(ReplaceInvalidUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Utf8Test, FieldText) {
  // Has no NUL, so the width alone ends the text.
  char f[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(FieldText(f, 4), "abcd");
  f[2] = '\0';
  EXPECT_EQ(FieldText(f, 4), "ab");
}

}  // namespace
}  // namespace kestrune
