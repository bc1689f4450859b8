#include "app/carries_key.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/json_text.h"

namespace qm::app {
namespace {

const std::string kKey = "qk_live_7Hc2/LmQ9";

// The key with every character written as a \u escape.
std::string Escaped(const std::string& s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
  }
  return out;
}

// The check of a body read as it arrives, in pieces of `piece` bytes.
ReplyCheck::Verdict Arrived(std::string_view body, size_t piece, std::string_view key = kKey) {
  ReplyCheck check(key);
  for (size_t at = piece; at < body.size(); at += piece) check.Add(body.substr(0, at));
  return check.Finish(body);
}

TEST(CarriesKey, Cases) {
  struct Case {
    std::string name, body;
    bool found, readable;
  } cases[] = {
      {"raw in a string", R"({"text":"my key is )" + kKey + R"("})", true, true},
      {"raw outside JSON", "not json " + kKey, true, true},
      {"all escaped", R"({"text":")" + Escaped(kKey) + R"("})", true, true},
      {"slash escaped", R"({"t":"qk_live_7Hc2\/LmQ9"})", true, true},
      {"escaped in a member name", R"({")" + Escaped(kKey) + R"(":1})", true, true},
      {"split across two strings", R"(["qk_live_7Hc2\/","LmQ9"])", false, true},
      {"one character short", R"({"t":"qk_live_7Hc2\/LmQ"})", false, true},
      {"escapes but no key", R"({"t":"line\nnext \"q\" caf\u00e9 \ud83d\ude00"})", false, true},
      {"several values", R"({"a":1} {"t":")" + Escaped(kKey) + R"("})", true, true},
      {"not JSON, no key", R"({"t":"qk\u005f)", false, false},
      // The first hit counts: a string read whole before the text stops
      // being JSON is screened, and its key withholds the reply.
      {"escaped, then not JSON", R"({"t":")" + Escaped(kKey) + R"("} x)", true, true},
      {"escaped name, then cut short", R"({")" + Escaped(kKey) + R"(":)", true, true},
      {"escaped, then a bad number", R"([")" + Escaped(kKey) + R"(", 01])", true, true},
      {"escaped, then a byte not UTF-8", R"({"t":")" + Escaped(kKey) + "\"}\xff", true, true},
      {"escaped in a string left open", R"({"t":")" + Escaped(kKey), false, false},
      {"escaped, a byte not UTF-8 in the same string", R"({"t":")" + Escaped(kKey) + "\xff\"}", false, false},
      {"not JSON, then escaped", R"(x {"t":")" + Escaped(kKey) + R"("})", false, false},
      {"a byte not UTF-8, then escaped", "[\"\xff\", \"" + Escaped(kKey) + "\"]", false, false},
  };
  for (const Case& c : cases) {
    KeyScan got = carriesKey(c.body, kKey);
    EXPECT_EQ(got.found, c.found) << c.name;
    EXPECT_EQ(got.readable, c.readable) << c.name;
    // The screen for a body already checked gives the same verdict.
    if (json::Valid(c.body)) {
      KeyScan valid = carriesKeyInValidJSON(c.body, kKey);
      EXPECT_EQ(valid.found, c.found) << c.name;
      EXPECT_TRUE(valid.readable) << c.name;
    }
    // And so does the check of the body as it arrives, cut anywhere.
    for (size_t a = 0; a <= c.body.size(); ++a) {
      for (size_t b = a; b <= c.body.size(); ++b) {
        ReplyCheck check(kKey);
        check.Add(std::string_view(c.body).substr(0, a));
        check.Add(std::string_view(c.body).substr(0, b));
        ReplyCheck::Verdict v = check.Finish(c.body);
        ASSERT_EQ(v.scan.found, c.found) << c.name << " cut at " << a << " and " << b;
        ASSERT_EQ(v.scan.readable, c.readable) << c.name << " cut at " << a << " and " << b;
        // After a raw copy nothing more is read.
        bool raw = c.body.find(kKey) != std::string::npos;
        ASSERT_EQ(v.object, !raw && json::Valid(c.body) && c.body[0] == '{') << c.name;
      }
    }
  }
  EXPECT_FALSE(carriesKey(R"({"t":"x"})", "").found);
  EXPECT_FALSE(Arrived(R"({"t":"x"})", 3, "").scan.found);
}

// Long strings are decoded in pieces; an escaped key is found wherever it
// lies relative to the cuts, among escapes, multi-byte characters and
// surrogate pairs that the cuts must not break into a missed key.
TEST(CarriesKey, EscapedKeyAnywhereInALongString) {
  const std::string filler = R"(ab\ncd\"\u00e9\ud83d\ude00é€)";
  std::string lead;
  while (lead.size() < 200 * 1024) lead += filler;
  const std::string key = Escaped(kKey.substr(0, 5)) + kKey.substr(5);  // part escaped, part raw
  for (size_t base : {size_t{64} << 10, size_t{128} << 10}) {
    for (size_t at = base - 120; at <= base + 40; ++at) {
      // Whole escapes and characters of the filler, then a few plain
      // letters, so the key starts at every offset around the cut.
      std::string before = lead.substr(0, at);
      while (!before.empty() && before.back() != 'b') before.pop_back();
      before += std::string(at % 41, 'z');
      std::string body = R"({"text":")" + before + key + filler + R"("})";
      KeyScan got = carriesKey(body, kKey);
      ASSERT_TRUE(got.readable) << at;
      ASSERT_TRUE(got.found) << "key after " << before.size() << " bytes";
      ASSERT_TRUE(carriesKeyInValidJSON(body, kKey).found) << "key after " << before.size() << " bytes";
      for (size_t piece : {size_t{65536}, size_t{7919}}) {
        ASSERT_TRUE(Arrived(body, piece).scan.found) << "key after " << before.size() << " bytes, pieces of " << piece;
      }
    }
  }
  std::string clean = R"({"text":")" + lead + lead + R"("})";
  KeyScan got = carriesKey(clean, kKey);
  EXPECT_TRUE(got.readable);
  EXPECT_FALSE(got.found);
  ReplyCheck::Verdict arrived = Arrived(clean, 7919);
  EXPECT_TRUE(arrived.scan.readable);
  EXPECT_FALSE(arrived.scan.found);
  EXPECT_TRUE(arrived.object);
}

}  // namespace
}  // namespace qm::app
