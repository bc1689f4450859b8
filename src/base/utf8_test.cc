#include "base/utf8.h"

#include <gtest/gtest.h>

namespace qm::utf8 {
namespace {

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace("\xC2\xA0\t x \xE3\x80\x80\n"), "x");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(TrimSpace(" \t\r\n"), "");
}

TEST(Decode, RejectsOverlongSurrogateAndTruncatedForms) {
  char32_t r;
  EXPECT_EQ(Decode("\xC0\xAF", 0, &r), 1u);
  EXPECT_EQ(r, kReplacement);
  EXPECT_EQ(Decode("\xED\xA0\x80", 0, &r), 1u);
  EXPECT_EQ(r, kReplacement);
  EXPECT_EQ(Decode("\xE2\x82", 0, &r), 1u);
  EXPECT_EQ(Decode("\xF0\x9F\x98\x80", 0, &r), 4u);
  EXPECT_EQ(r, 0x1F600u);
}

TEST(Truncate, CutsAtCharactersAndMarksTheCut) {
  EXPECT_EQ(Truncate("abc", 3), "abc");
  EXPECT_EQ(Truncate("abcd", 3), "abc\xE2\x80\xA6");
  EXPECT_EQ(Truncate("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
  EXPECT_EQ(Truncate("", 0), "");
}

TEST(CutToBoundary, DropsOnlyACharacterCutInTwo) {
  EXPECT_EQ(CutToBoundary("ab\xC3"), "ab");
  EXPECT_EQ(CutToBoundary("ab\xF0\x9F\x98"), "ab");
  EXPECT_EQ(CutToBoundary("ab\xC3\xA9"), "ab\xC3\xA9");
  EXPECT_EQ(CutToBoundary("ab"), "ab");
}

}  // namespace
}  // namespace qm::utf8
