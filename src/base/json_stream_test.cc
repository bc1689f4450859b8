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

TEST(StreamCheck, AgreesWithTheWholeTextCheckWhereverThePiecesAreCut) {
  const std::string_view texts[] = {
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"hi"}]}})",
      " { \"a\" : [ 1 , -0.5e+3 , true , false , null , { } , [ ] ] , \"b\\u0041\" : \"x\\ny\" } \n",
      R"({"a":1,"a":2})",
      "{\"a\":[1,\n2],\"b\":{\"c\":\"x y\"} ,\"d\":\t{ }}",
      R"(["\ud800", 123456789012345678901234567890, "\u00e9\/"])",
      "\"caf\xC3\xA9 \\u20AC\"",
      "-12",
      "0",
      "{}",
      // invalid
      "", " ", "{", "{\"a\"}", "{\"a\":}", "[1,]", "[1 2]", "01", "1.", "-", "1e", "1e+", "tru", "nul", "truex",
      "\"a\\x\"", "\"\\u12G4\"", "\"a\nb\"", "\"ab", "{\"a\":1}}", "{\"a\":1} x", "[}", "{]", "\"\xC3\"",
      "\"\xED\xA0\x80\"", "{\"a\":1,}", "{,}", "[\"\\\"]",
  };
  for (std::string_view text : texts) {
    Outcome want = Whole(text);
    for (size_t a = 0; a <= text.size(); ++a) {
      for (size_t b = a; b <= text.size(); ++b) {
        Outcome got = Fed(text, {a, b});
        ASSERT_EQ(got.valid, want.valid) << text << " cut at " << a << " and " << b;
        ASSERT_EQ(got.members, want.members) << text << " cut at " << a << " and " << b;
        ASSERT_EQ(got.compact, want.compact) << text << " cut at " << a << " and " << b;
        ASSERT_EQ(got.escaped, want.escaped) << text << " cut at " << a << " and " << b;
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
