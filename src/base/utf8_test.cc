/*
 * Checks the UTF-8 helpers on raw byte strings. Valid is compared with a reference built on Decode
 * over short sequences, then tried with good and bad sequences placed inside long texts. Validator
 * is in turn compared with Valid, so the later tests lean on the earlier ones.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace qm::utf8 {
namespace {

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace("\xC2\xA0\t x \xE3\x80\x80\n"), "x");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  // FF decodes as U+FFFD with length 1, which is not white space, so trimming stops at it from
  // both sides.
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(TrimSpace(" \t\r\n"), "");
}

TEST(Decode, RejectsOverlongSurrogateAndTruncatedForms) {
  char32_t r;
  EXPECT_EQ(Decode("\xC0\xAF", 0, &r), 1u);
  EXPECT_EQ(r, kReplacement);
  // These bytes would assemble to 0xD800, the first surrogate, which Decode's range check refuses.
  EXPECT_EQ(Decode("\xED\xA0\x80", 0, &r), 1u);
  EXPECT_EQ(r, kReplacement);
  EXPECT_EQ(Decode("\xE2\x82", 0, &r), 1u);
  EXPECT_EQ(Decode("\xF0\x9F\x98\x80", 0, &r), 4u);
  EXPECT_EQ(r, 0x1F600u);
}

// The reference for Valid: well-formed exactly when Decode takes every
// sequence whole (U+FFFD itself is three bytes, never one).
bool ValidByDecode(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = Decode(s, i, &r);
    // Length 1 alone would also match ASCII, so the rune is checked too.
    if (n == 1 && r == kReplacement) return false;
    i += n;
  }
  return true;
}

TEST(Valid, AgreesWithDecodeOnShortSequences) {
  std::string s;
  for (int a = 0; a < 256; ++a) {
    s.assign(1, static_cast<char>(a));
    ASSERT_EQ(Valid(s), ValidByDecode(s)) << a;
    for (int b = 0; b < 256; ++b) {
      s.assign({static_cast<char>(a), static_cast<char>(b)});
      ASSERT_EQ(Valid(s), ValidByDecode(s)) << a << " " << b;
      // Below C0 the first byte is ASCII or already invalid, so a third byte adds little; skipping
      // it saves about 12.6 million strings.
      if (a < 0xC0) continue;
      for (int c = 0; c < 256; ++c) {
        s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        ASSERT_EQ(Valid(s), ValidByDecode(s)) << a << " " << b << " " << c;
      }
    }
  }
  // Four bytes: every lead and second byte that can start one, the others
  // from both sides of each boundary.
  const int edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int a = 0xF0; a <= 0xF7; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c : edges) {
        for (int d : edges) {
          s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
          ASSERT_EQ(Valid(s), ValidByDecode(s)) << a << " " << b << " " << c << " " << d;
        }
      }
    }
  }
}

TEST(Valid, FindsAFaultAtAnyPositionOfALongText) {
  struct Case {
    const char* name;
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"two bytes", "\xC3\xA9", true},
      {"U+FFFD", "\xEF\xBF\xBD", true},
      {"highest", "\xF4\x8F\xBF\xBF", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three", "\xE0\x9F\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"cut three", "\xE2\x82", false},
      {"cut four", "\xF0\x9F\x98", false},
      {"FF", "\xFF", false},
  };
  // Around the 16-byte ASCII steps and the 64-byte stretches, and at the
  // very end where a cut sequence has nothing after it.
  for (const Case& c : cases) {
    // With 20 bytes before and 70 after, the ASCII step takes the first 16 and the sequence starts
    // at offset 4 of the stretch that follows.
    for (size_t before = 0; before < 140; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{17}, size_t{70}}) {
        std::string text = std::string(before, 'a') + std::string(c.bytes) + std::string(after, 'z');
        ASSERT_EQ(Valid(text), c.valid) << c.name << " after " << before << " bytes, " << after << " after it";
      }
    }
    // Grows to 308 bytes with no 16 in a row all ASCII, so the state machine reads everything. Its
    // first stretch ends after byte 63, inside the four-byte sequence at 61 to 64, so state must
    // carry over.
    std::string mixed;
    // Eleven bytes a round, so 154 lies between two rounds.
    while (mixed.size() < 300) mixed += "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ";
    ASSERT_TRUE(Valid(mixed));
    ASSERT_EQ(Valid(mixed.substr(0, 154) + std::string(c.bytes) + mixed.substr(154)), c.valid) << c.name;
  }
  EXPECT_TRUE(Valid(""));
}

TEST(Validator, AgreesWithValidWhereverThePiecesAreCut) {
  const std::string_view texts[] = {
      "plain ascii text that runs past sixteen bytes",
      "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 and on",
      "ab\xF0\x9F\x98",          // cut short at the end
      "ab\xED\xA0\x80" "cd",     // a surrogate
      "\x80 a lone continuation",
  };
  for (std::string_view text : texts) {
    // The cut points satisfy a <= b, so empty pieces occur as well as cuts inside a sequence.
    for (size_t a = 0; a <= text.size(); ++a) {
      for (size_t b = a; b <= text.size(); ++b) {
        Validator v;
        v.Add(text.substr(0, a));
        v.Add(text.substr(a, b - a));
        v.Add(text.substr(b));
        ASSERT_EQ(v.Valid(), Valid(text)) << text << " cut at " << a << " and " << b;
      }
    }
  }
  Validator rejected;
  rejected.Add("\xFF");
  // Rejection is absorbing: well-formed text added later does not clear it.
  rejected.Add("fine");
  EXPECT_FALSE(rejected.Valid());
}

TEST(Truncate, CutsAtCharactersAndMarksTheCut) {
  EXPECT_EQ(Truncate("abc", 3), "abc");
  EXPECT_EQ(Truncate("abcd", 3), "abc\xE2\x80\xA6");
  EXPECT_EQ(Truncate("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
  // Empty text never enters the loop, so even a limit of 0 adds no ellipsis.
  EXPECT_EQ(Truncate("", 0), "");
}

TEST(CutToBoundary, DropsOnlyACharacterCutInTwo) {
  EXPECT_EQ(CutToBoundary("ab\xC3"), "ab");
  // Three of four bytes are present: the step back passes two continuation bytes to reach F0, and
  // the cut falls before it.
  EXPECT_EQ(CutToBoundary("ab\xF0\x9F\x98"), "ab");
  EXPECT_EQ(CutToBoundary("ab\xC3\xA9"), "ab\xC3\xA9");
  EXPECT_EQ(CutToBoundary("ab"), "ab");
}

}  // namespace
}  // namespace qm::utf8
