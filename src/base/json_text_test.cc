/*
 * Pins down the JSON text functions with small literal inputs and exact expected bytes. The cases
 * cover grammar edges, raw token text, surrogate handling, compaction, array splitting and string
 * escaping. Each test builds its own input and shares no state with the others, so they can run in
 * any order.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::json {
namespace {

TEST(Valid, FollowsTheGrammarNotANumberRange) {
  for (const char* ok : {"0", "-0", "1e400", "123456789012345678901234567890", "-1.5E-3", "\"\\ud800\"",
                         "\"\\u00e9\\n\"", " {\"a\" : [1, {}, [], \"x\", true, false, null]} ", "[]", "{}",
                         "\"\xC3\xA9\""}) {
    EXPECT_TRUE(Valid(ok)) << ok;
  }
  for (const char* bad : {"", " ", "01", "1.", ".5", "+1", "-", "1e", "\"\\x\"", "\"\\u12G4\"", "\"a\tb\"",
                          "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[1 2]", "tru", "nul", "1 2", "\"\xFF\"",
                          "\"\xC3\"", "[", "]", "{\"a\":}", "\"unterminated"}) {
    EXPECT_FALSE(Valid(bad)) << bad;
  }
  // 100000 open arrays would strain a checker that recurses once per level.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_TRUE(Valid(deep));
}

TEST(ValidObject, WalksTopLevelMembersWithRawValuesInOrder) {
  std::vector<std::pair<std::string, std::string>> seen;
  // The nested b must not be reported, the repeated a must appear twice, and white space inside a
  // raw value stays.
  bool ok = ValidObject(" { \"a\" : [1, {\"b\": 2}] , \"c\":\"x\\\"y\", \"a\":{} ,\"d\":-1e5} ",
                        [&](std::string_view n, std::string_view v) { seen.emplace_back(n, v); });
  ASSERT_TRUE(ok);
  std::vector<std::pair<std::string, std::string>> want = {
      {"\"a\"", "[1, {\"b\": 2}]"}, {"\"c\"", "\"x\\\"y\""}, {"\"a\"", "{}"}, {"\"d\"", "-1e5"}};
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(ValidObject("[1]", [](auto, auto) {}));
  // The callback does run here, with "a" and 1, before the missing brace makes the result false.
  EXPECT_FALSE(ValidObject("{\"a\":1", [](auto, auto) {}));
}

TEST(DecodeString, ResolvesEscapesAndReplacesLoneSurrogates) {
  EXPECT_EQ(DecodeString("\"a\\u0062\\n\\\"\\/\""), "ab\n\"/");
  EXPECT_EQ(DecodeString("\"\\ud83d\\ude00\""), "\xF0\x9F\x98\x80");
  EXPECT_EQ(DecodeString("\"\\ud800x\""), "\xEF\xBF\xBDx");
  EXPECT_EQ(DecodeString("\"\\udc00\""), "\xEF\xBF\xBD");
  // Plain text around bytes that are not UTF-8, and around runes that are.
  EXPECT_EQ(DecodeString("\"ab\xFF" "cd\xC3\xA9" "e\xC3\""), "ab\xEF\xBF\xBD" "cd\xC3\xA9" "e\xEF\xBF\xBD");
  EXPECT_EQ(DecodeString("\"bad\\q\""), std::nullopt);
  EXPECT_EQ(DecodeString("noquotes"), std::nullopt);
}

TEST(AppendCompact, RemovesSpaceBetweenTokensOnly) {
  std::string out = "x";
  EXPECT_TRUE(AppendCompact(out, " { \"a b\" : [ 1 , 2 ] , \"c\" : \" \\\" \" } "));
  EXPECT_EQ(out, "x{\"a b\":[1,2],\"c\":\" \\\" \"}");
  // A failed call must leave the earlier output in place, which the repeated comparison below
  // checks.
  EXPECT_FALSE(AppendCompact(out, "{"));
  EXPECT_EQ(out, "x{\"a b\":[1,2],\"c\":\" \\\" \"}");
}

TEST(AppendCompact, EscapesHTMLAndSeparatorsInsideStringsOnRequest) {
  std::string out;
  EXPECT_TRUE(AppendCompact(out, "{ \"<&>\" : [\"a\xE2\x80\xA8" "b\xE2\x80\xA9\", \"\\u003c\xE2\x80\xA7\"] }", true));
  EXPECT_EQ(out, R"({"\u003c\u0026\u003e":["a\u2028b\u2029","\u003c)" "\xE2\x80\xA7\"]}");
}

TEST(Elements, SplitsAnArrayIntoRawElements) {
  // The last element holds a comma and a bracket inside a string, where neither may end it.
  std::optional<std::vector<std::string_view>> e = Elements(" [ 1 , {\"a\":[2,3]} ,\"x,]\" ] ");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (std::vector<std::string_view>{"1", "{\"a\":[2,3]}", "\"x,]\""}));
  EXPECT_EQ(Elements("[]")->size(), 0u);
  EXPECT_FALSE(Elements("{}").has_value());
  EXPECT_FALSE(Elements("[1,]").has_value());
}

TEST(AppendString, EscapesControlsSeparatorsAndOptionallyHTML) {
  std::string plain, html;
  std::string text = std::string("<a&b>\"\\\n\t\x01\x7f") + "\xE2\x80\xA8" + "\xFF" + "\xC3\xA9";
  AppendString(plain, text, false);
  AppendString(html, text, true);
  EXPECT_EQ(plain, "\"<a&b>\\\"\\\\\\n\\t\\u0001\x7f\\u2028\\ufffd\xC3\xA9\"");
  EXPECT_EQ(html, "\"\\u003ca\\u0026b\\u003e\\\"\\\\\\n\\t\\u0001\x7f\\u2028\\ufffd\xC3\xA9\"");
  EXPECT_TRUE(Valid(plain));
}

}  // namespace
}  // namespace qm::json
