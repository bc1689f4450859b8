#include "filesfolder/name.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm::files {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct NameCase {
  std::string in;
  std::string want;
};

TEST(SafeName, MakesNamesSafeAndShort) {
  const NameCase cases[] = {
      // Nothing usable left.
      {"", "download"},
      {"...", "download"},
      {"   ", "download"},
      {" . \u3000.", "download"},
      {"<>:", "_"},
      // Reserved device names, with their extension kept.
      {"CON.txt", "download.txt"},
      {"con.tar.gz", "download.gz"},
      {"Lpt\u00b9", "download"},
      {" aux .md", "download.md"},
      {"nul", "download"},
      {"COM0.log", "download.log"},
      {"conOUT$", "download"},
      {"COM10", "COM10"},
      {"console.txt", "console.txt"},
      {"lpt\u2074", "lpt\u2074"},
      // Unsafe characters, one "_" per run.
      {"report .pdf", "report.pdf"},
      {"a<b>c?.txt", "a_b_c_.txt"},
      {"a<<>>b", "a_b"},
      {"a\tb\nc\x7f" "d", "a_b_c_d"},
      {"a\u0085b", "a_b"},
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
      {"x\u2066y\u2069z", "x_y_z"},
      {"\ufeffbom.txt", "_bom.txt"},
      {"a\ufffdb", "a_b"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"C:\\Users\\me\\notes.txt", "C_Users_me_notes.txt"},
      {"what|is*this\".md", "what_is_this_.md"},
      // Invalid UTF-8: a run becomes "_", which then stays a character of its own.
      {"a\xff\xfe" "b.txt", "a_b.txt"},
      {"a\xff<b", "a__b"},
      {"\xc3", "_"},
      // Edges and extensions.
      {".profile", "profile"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"notes.", "notes"},
      {"  spaced name  .PDF ", "spaced name.PDF"},
      {"x.abcdefghijklmnopq", "x.abcdefghijklmnopq"},
      // Scripts, combining marks and characters above U+FFFF pass unchanged.
      {"\u041e\u0442\u0447\u0451\u0442 2024.docx", "\u041e\u0442\u0447\u0451\u0442 2024.docx"},
      {"\u5831\u544a\u66f8.pdf", "\u5831\u544a\u66f8.pdf"},
      {"\u062a\u0642\u0631\u064a\u0631.pdf", "\u062a\u0642\u0631\u064a\u0631.pdf"},
      {"\u0930\u093f\u092a\u094b\u0930\u094d\u091f.txt", "\u0930\u093f\u092a\u094b\u0930\u094d\u091f.txt"},
      {"e\u0301te\u0301 \u05e9\u05b8\u05c1\u05dc\u05d5\u05b9\u05dd.txt", "e\u0301te\u0301 \u05e9\u05b8\u05c1\u05dc\u05d5\u05b9\u05dd.txt"},
      {"\U0001F600 party \U0001D4B3.png", "\U0001F600 party \U0001D4B3.png"},
      // Length limits: units bind for ASCII, bytes for three-byte characters,
      // units again for characters above U+FFFF (two units each).
      {repeat("a", 300) + ".pdf", repeat("a", 116) + ".pdf"},
      {repeat("\u8a9e", 100) + ".pdf", repeat("\u8a9e", 80) + ".pdf"},
      {repeat("\U0001F4C4", 100) + ".pdf", repeat("\U0001F4C4", 58) + ".pdf"},
      {repeat("a", 115) + " .b" + repeat("c", 20) + ".pdf", repeat("a", 115) + ".pdf"},
      {repeat("e\u0301", 100), repeat("e\u0301", 60)},
      // A cut that ends in what reads as an extension: the stem before it is
      // trimmed as any stem is.
      {repeat("a", 117) + " .p" + "qq-rr", repeat("a", 117) + ".p"},
      {repeat("a", 116) + " .p.x-y", repeat("a", 116) + ".p"},
      {repeat("a", 115) + " . .c" + "-zz", repeat("a", 115) + ".c"},
      {"con " + repeat(".", 115) + "p" + repeat("-", 10), "download.p"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = SafeName(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 245u);
    // A safe name is its own safe name.
    EXPECT_EQ(SafeName(got), got);
  }
}

TEST(SafeName, ResultFitsEveryLimitWhateverTheInput) {
  const std::string pieces[] = {"a", "\u00e9", "\u8a9e", "\U0001F600", ".", " ", "<", "\xff", "\u0301"};
  std::string name;
  for (int i = 0; i < 400; ++i) {
    name += pieces[(i * 7 + i / 3) % 9];
    std::string got = SafeName(name);
    ASSERT_FALSE(got.empty());
    ASSERT_LE(got.size(), 245u);
    size_t units = 0;
    for (size_t k = 0; k < got.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(got[k]);
      if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    }
    ASSERT_LE(units, 120u);
    ASSERT_EQ(got.find_first_of("<>:\"/\\|?*"), std::string::npos);
    // The longest publishing suffix still fits a 255-byte name.
    ASSERT_LE(got.size() + std::string(" (100)").size(), 255u);
  }
}

TEST(SafeName, ReplacesExactlyTheUnsafeAsciiCharacters) {
  for (int c = 0; c < 128; ++c) {
    if (c == '_') continue;
    bool want = c < 0x20 || c == 0x7F || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos;
    EXPECT_EQ(unsafeRune(static_cast<char32_t>(c)), want) << c;
    std::string name = std::string("a") + static_cast<char>(c) + "b";
    EXPECT_EQ(SafeName(name) == "a_b", want) << c;
  }
}

TEST(ScreenedName, KeepsTheHiddenTextOutOfTheSafeName) {
  struct Case {
    std::string in, hidden, want;
  };
  const std::string xs(114, 'x');
  const Case cases[] = {
      {"report.pdf", "", "report.pdf"},
      {"a<b.pdf", "", "a_b.pdf"},
      {"report.pdf", "test-key", "report.pdf"},
      {"my test-key.txt", "test-key", "my redacted.txt"},
      {"test-keytest-key", "test-key", "redactedredacted"},
      // Replacing once spells the key again with the end of "redacted".
      {"d-abc-abc-abc.txt", "d-abc", "redacteredacteredacted.txt"},
      // Replaced before the name is made safe, so no altered copy stays...
      {"xa/by", "a/b", "xredactedy"},
      // ... and again after: making it safe ("?" to "_") or cutting it
      // ("ab" meets ".pdf") can spell it.
      {"a?b.txt", "a_b", "redacted.txt"},
      {xs + "ab" + std::string(10, 'c') + ".pdf", "ab.pdf", xs + "redact"},
      {"a.txt", ".txt", "aredacted"},
      // "redacted" holds the key: "download" with the extension, or what
      // of that fallback does not hold it.
      {"bed.md", "ed", "download.md"},
      {"tired.txt", "red", "download.txt"},
      {"bed.ed", "ed", "download"},
      {"a.txt", "a", "_.txt"},
      {"ad.pdf", "d", "_"},
  };
  for (const Case& c : cases) {
    std::string got = ScreenedName(c.in, c.hidden);
    EXPECT_EQ(got, c.want) << c.in << " | " << c.hidden;
    EXPECT_EQ(SafeName(got), got) << c.in << " | " << c.hidden;
  }
}

TEST(CandidateNames, NumbersTheNameAndLeavesOutTheHiddenText) {
  std::vector<std::string> all = candidateNames("x.pdf", "0a1b2c3d", "");
  ASSERT_EQ(all.size(), 101u);
  EXPECT_EQ(all[0], "x.pdf");
  EXPECT_EQ(all[1], "x (2).pdf");
  EXPECT_EQ(all[99], "x (100).pdf");
  EXPECT_EQ(all[100], "x-0a1b2c3d.pdf");
  EXPECT_EQ(candidateNames("notes", "", "").back(), "notes (100)");

  std::vector<std::string> some = candidateNames("x.pdf", "0a1b2c3d", "(2).pdf");
  ASSERT_EQ(some.size(), 100u);
  EXPECT_EQ(some[1], "x (3).pdf");
  EXPECT_EQ(candidateNames("x.pdf", "0a1b2c3d", "3d.").size(), 100u);
  EXPECT_TRUE(candidateNames("x.pdf", "0a1b2c3d", "x").empty());
}

TEST(ExtensionOf, TakesOnlyAShortAlphanumericTail) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.PDF", ".PDF"}, {"archive.tar.gz", ".gz"},   {".profile", ""},
      {"notes.", ""},         {"a.b-c", ""},               {"dir.d/file", ""},
      {"a.ABCDEFGHIJKLMNOP", ".ABCDEFGHIJKLMNOP"},         {"a.ABCDEFGHIJKLMNOPQ", ""},
      {"x.\u00e9t\u00e9", ""}, {"plain", ""},               {"x..7z", ".7z"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(extensionOf(in), want) << in;
  }
}

TEST(Shorten, CutsBeforeTheFirstCharacterOverEitherLimit) {
  EXPECT_EQ(shorten("ab\U0001F600", 10, 3), "ab");
  EXPECT_EQ(shorten("ab\U0001F600", 10, 4), "ab\U0001F600");
  EXPECT_EQ(shorten("\u65e5\u672c", 5, 10), "\u65e5");
  EXPECT_EQ(shorten("\u65e5\u672c", 6, 10), "\u65e5\u672c");
  EXPECT_EQ(shorten("e\u0301", 2, 10), "e");
  EXPECT_EQ(shorten("", 0, 0), "");
  EXPECT_EQ(shorten("abc", 0, 10), "");
}

TEST(ReservedName, MatchesDeviceNamesInAnyCase) {
  for (const char* yes : {"con", "CON", "Prn", "aux", "NUL", "com0", "COM9", "com\u00b9", "LPT\u00b2", "lpt\u00b3",
                          "CONIN$", "conout$"}) {
    EXPECT_TRUE(reservedName(yes)) << yes;
  }
  for (const char* no : {"", "co", "conn", "com", "com10", "lpt\u2074", "com\u00b9\u00b9", "conin", "conout", "nul ",
                         "c\u00f6n"}) {
    EXPECT_FALSE(reservedName(no)) << no;
  }
}

TEST(RandomHex, GivesFreshLowercaseDigits) {
  Result<std::string> a = randomHex(16);
  Result<std::string> b = randomHex(16);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  Result<std::string> big = randomHex(1000);  // more than one getentropy call
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), 2000u);
  EXPECT_EQ(randomHex(0).value(), "");
}

}  // namespace
}  // namespace qm::files
