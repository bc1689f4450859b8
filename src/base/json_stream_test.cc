#include "base/json_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json_text.h"

namespace qm::json {
namespace {

struct Outcome {
  bool valid = false;
  std::vector<std::pair<std::string_view, std::string_view>> members;
  std::vector<bool> compact;  // each member's value has no white space between tokens
  std::vector<std::string_view> escaped;  // closed strings holding an escape
};

// The text fed as it would arrive: the pieces before each cut, then the rest.
Outcome Fed(std::string_view text, const std::vector<size_t>& cuts) {
  StreamCheck check;
  Outcome out;
  EscapedString escaped = [&](size_t at, size_t end, bool closed) {
    ASSERT_LE(end, text.size());
    if (closed) out.escaped.push_back(text.substr(at, end - at));
  };
  for (size_t cut : cuts) check.Add(text.substr(0, cut), &escaped);
  out.valid = check.Finish(text, &escaped);
  if (out.valid && check.object()) {
    for (const MemberAt& m : check.members()) {
      out.members.emplace_back(text.substr(m.nameAt, m.nameEnd - m.nameAt),
                               text.substr(m.valueAt, m.valueEnd - m.valueAt));
      out.compact.push_back(m.compact);
    }
  }
  return out;
}

Outcome Whole(std::string_view text) {
  Outcome out;
  out.valid = Valid(text);
  if (!out.valid) return out;
  ValidObject(text, [&](std::string_view name, std::string_view value) {
    out.members.emplace_back(name, value);
    std::string compacted;
    AppendCompact(compacted, value);
    out.compact.push_back(compacted == value);
  });
  ScanValues(text, [&](std::string_view token) {
    if (token.find('\\') != std::string_view::npos) out.escaped.push_back(token);
  });
  return out;
}

// Each text says whether it is valid, and for a valid one its top-level
// members (raw name and value), whether each value is compact, and the
// strings with an escape. The check must give exactly that wherever the
// text is cut into pieces, and so must the whole-text check: a mistake
// both make alike still fails.
TEST(StreamCheck, GivesTheTextsOwnVerdictWhereverThePiecesAreCut) {
  using Members = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Case {
    std::string_view text;
    bool valid;
    Members members = {};
    std::vector<bool> compact = {};
    std::vector<std::string_view> escaped = {};
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"hi"}]}})", true,
       {{R"("jsonrpc")", R"("2.0")"}, {R"("id")", "7"}, {R"("result")", R"({"content":[{"type":"text","text":"hi"}]})"}},
       {true, true, true}},
      {" { \"a\" : [ 1 , -0.5e+3 , true , false , null , { } , [ ] ] , \"b\\u0041\" : \"x\\ny\" } \n", true,
       {{"\"a\"", "[ 1 , -0.5e+3 , true , false , null , { } , [ ] ]"}, {"\"b\\u0041\"", "\"x\\ny\""}},
       {false, true},
       {"\"b\\u0041\"", "\"x\\ny\""}},
      {R"({"a":1,"a":2})", true, {{R"("a")", "1"}, {R"("a")", "2"}}, {true, true}},
      {"{\"a\":[1,\n2],\"b\":{\"c\":\"x y\"} ,\"d\":\t{ }}", true,
       {{"\"a\"", "[1,\n2]"}, {"\"b\"", "{\"c\":\"x y\"}"}, {"\"d\"", "{ }"}},
       {false, true, false}},
      {R"({"":""})", true, {{R"("")", R"("")"}}, {true}},
      {R"(["\ud800", 123456789012345678901234567890, "\u00e9\/"])", true, {}, {}, {R"("\ud800")", R"("\u00e9\/")"}},
      {"\"caf\xC3\xA9 \\u20AC\"", true, {}, {}, {"\"caf\xC3\xA9 \\u20AC\""}},
      {R"("\uD83D\uDE00")", true, {}, {}, {R"("\uD83D\uDE00")"}},
      {"\"a\x7F\xF4\x8F\xBF\xBF\"", true},  // DEL and U+10FFFF stand as they are
      {"[1e5,-0,0.0e-0,1E+2]", true},
      {"[[[[]]],{}]", true},
      {" \t\r\n-12 ", true},
      {"0", true},
      {"{}", true},
      {"", false},
      {" ", false},
      {"{", false},
      {"{\"a\"}", false},
      {"{\"a\":}", false},
      {"{\"a\" 1}", false},
      {"[1,]", false},
      {"[1,,2]", false},
      {"[1 2]", false},
      {"1 2", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"-", false},
      {"+1", false},
      {"0x10", false},
      {"1e", false},
      {"1e+", false},
      {"NaN", false},
      {"tru", false},
      {"nul", false},
      {"truex", false},
      {"\"a\\x\"", false},
      {"\"\\u12G4\"", false},
      {"\"\\u00e\"", false},
      {"\"a\nb\"", false},
      {"\"a\tb\"", false},
      {"\"ab", false},
      {"{\"a\":1}}", false},
      {"{\"a\":1} x", false},
      {"{\"a\":1}{", false},
      {"[}", false},
      {"{]", false},
      {"{\"a\":1,}", false},
      {"{,}", false},
      {"[\"\\\"]", false},
      {"\"\xC3\"", false},
      {"\"\xED\xA0\x80\"", false},          // a surrogate written in UTF-8
      {"\"\xC0\xAF\"", false},              // an overlong form
      {"\"\xF4\x90\x80\x80\"", false},      // past U+10FFFF
      {"\xEF\xBB\xBF{}", false},            // a byte order mark
  };
  for (const Case& c : cases) {
    Outcome whole = Whole(c.text);
    EXPECT_EQ(whole.valid, c.valid) << c.text;
    EXPECT_EQ(whole.members, c.members) << c.text;
    EXPECT_EQ(whole.compact, c.compact) << c.text;
    if (c.valid) EXPECT_EQ(whole.escaped, c.escaped) << c.text;
    for (size_t a = 0; a <= c.text.size(); ++a) {
      for (size_t b = a; b <= c.text.size(); ++b) {
        Outcome got = Fed(c.text, {a, b});
        ASSERT_EQ(got.valid, c.valid) << c.text << " cut at " << a << " and " << b;
        ASSERT_EQ(got.members, c.members) << c.text << " cut at " << a << " and " << b;
        ASSERT_EQ(got.compact, c.compact) << c.text << " cut at " << a << " and " << b;
        if (c.valid) ASSERT_EQ(got.escaped, c.escaped) << c.text << " cut at " << a << " and " << b;
      }
    }
  }
}

TEST(StreamCheck, TellsOfAnOpenStringWithAnEscapeUpToTheEscapeThePieceCut) {
  std::string_view text = R"(["ab\n\u0041cd"])";
  std::vector<std::pair<size_t, bool>> heard;
  EscapedString escaped = [&](size_t at, size_t end, bool closed) {
    EXPECT_EQ(at, 1u);
    heard.emplace_back(end, closed);
  };
  StreamCheck check;
  check.Add(text.substr(0, 4), &escaped);   // ["ab: no escape yet
  check.Add(text.substr(0, 8), &escaped);   // ["ab\n\u: the \u is cut
  check.Add(text.substr(0, 14), &escaped);  // ["ab\n\u0041cd
  EXPECT_TRUE(check.Finish(text, &escaped));
  EXPECT_EQ(heard, (std::vector<std::pair<size_t, bool>>{{6, false}, {14, false}, {15, true}}));
}

TEST(StreamCheck, FailsAsSoonAsNothingCanFollow) {
  StreamCheck check;
  check.Add("{\"a\":1");
  EXPECT_FALSE(check.failed());
  check.Add("{\"a\":1]");
  EXPECT_TRUE(check.failed());
  EXPECT_FALSE(check.Finish("{\"a\":1]}"));
}

}  // namespace
}  // namespace qm::json
