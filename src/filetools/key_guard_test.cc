#include "filetools/key_guard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/fake_streams.h"

namespace qm::filetools {
namespace {

using qm::testing::ChunkReader;

// What a consumer saw: the chunks it got and the error that stopped it.
struct Outcome {
  std::vector<std::string> chunks;
  Error end;
  bool hit = false;
};

Outcome drain(KeyGuard& guard) {
  Outcome out;
  std::string buf(1 << 16, '\0');
  for (;;) {
    Result<size_t> got = guard.Read(buf.data(), buf.size());
    if (!got.ok()) {
      out.end = got.error();
      break;
    }
    out.chunks.push_back(buf.substr(0, *got));
  }
  out.hit = guard.hit();
  return out;
}

Outcome screen(const std::string& key, const std::vector<std::string>& chunks) {
  ChunkReader src(chunks);
  KeyGuard guard(src, key);
  return drain(guard);
}

const std::string kKey = "key-Zz/J42";

struct HitCase {
  const char* name;
  std::string key;
  std::vector<std::string> chunks;
  size_t passed;  // chunks delivered before the error
};

TEST(KeyGuard, FailsTheReadThatCompletesTheKey) {
  const HitCase cases[] = {
      {"inside one read", kKey, {"head ", "x key-Zz/J42 y", "tail"}, 1},
      {"at the very start", kKey, {"key-Zz/J42"}, 0},
      {"split over two reads", kKey, {"head key-Z", "z/J42 tail"}, 1},
      {"split over many reads", kKey, {"k", "ey", "-", "Zz/", "J4", "2"}, 5},
      {"letter as upper-case \\u", kKey, {"key-\\u005Az/J42"}, 0},
      {"letter as lower-case \\u", kKey, {"key-Zz/\\u004a42"}, 0},
      {"every byte as \\u", kKey,
       {"\\u006b\\u0065\\u0079\\u002d\\u005a\\u007a\\u002f\\u004a\\u0034\\u0032"}, 0},
      {"slash as \\/", kKey, {"{\"v\":\"key-Zz\\/J42\"}"}, 0},
      {"escape split after u0", kKey, {"key-Zz/\\u0", "04A42"}, 1},
      {"escape split after the backslash", kKey, {"key-Zz\\", "/J42"}, 1},
      {"escape split over three reads", kKey, {"key-Zz/\\", "u00", "4A", "42"}, 3},
      {"decoded tail meets plain chunk", kKey, {"key-\\u005a", "z/J42"}, 1},
      // A key with a backslash: found as written, and as decoded from "\\".
      {"backslash key as written", "pw\\n1", {"x pw\\n1"}, 0},
      {"backslash key spelled \\\\", "a\\b", {"a\\\\b"}, 0},
      // An unknown escape stands for itself, backslash included.
      {"unknown escape kept", "Q\\x", {"\\u0051\\xy"}, 0},
      // A cut-off "\u" counts as written; the next byte stands on its own,
      // even when it starts a new escape.
      {"\\u cut by a letter", "Z\\u4", {"\\u005A\\u4z"}, 0},
      {"\\u cut by a backslash", "4A", {"\\u4\\u0041"}, 0},
      // Non-ASCII code points decode to UTF-8, non-scalar values to U+FFFD.
      {"\\u to UTF-8", "caf\xC3\xA9!", {"caf\\u00e9!"}, 0},
      {"lone surrogate", "x\xEF\xBF\xBDy", {"x\\uD800y"}, 0},
  };
  for (const HitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = screen(c.key, c.chunks);
    EXPECT_TRUE(out.end.Is(errKeyInFile)) << out.end.Text();
    EXPECT_TRUE(out.hit);
    ASSERT_EQ(out.chunks.size(), c.passed);
    for (size_t i = 0; i < c.passed; ++i) EXPECT_EQ(out.chunks[i], c.chunks[i]);
  }
}

struct PassCase {
  const char* name;
  std::string key;
  std::vector<std::string> chunks;
};

TEST(KeyGuard, PassesEveryByteInTheSameChunks) {
  const PassCase cases[] = {
      {"plain text", kKey, {"hello ", "world", "\n"}},
      {"JSON with escapes", kKey, {"{\"a\":\"line\\nnext \\\"q\\\" \\u00e9\"", ",\"b\":\"\\/\\\\\"}"}},
      {"one letter short", kKey, {"key-Zz/J4 and key-Zz/J4"}},
      {"ends in the key's first bytes", kKey, {"data ", "key-Zz", "/J4"}},
      {"ends in an unfinished escape", kKey, {"key-Zz/J4", "\\u003"}},
      {"ends in a backslash", kKey, {"key-Zz/J4\\"}},
      // The unknown escape's backslash stays between the letters.
      {"unknown escape", "Qx", {"\\u0051\\x"}},
      // "\u" with three digits and a non-digit is not a letter.
      {"\\u cut short", "Jz", {"\\u004z"}},
      // Two escapes that only spell the key when glued the wrong way.
      {"\\\\ then u", "A", {"\\\\u0041"}},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = screen(c.key, c.chunks);
    EXPECT_TRUE(out.end.Is(errEOF)) << out.end.Text();
    EXPECT_FALSE(out.hit);
    EXPECT_EQ(out.chunks, c.chunks);
  }
}

TEST(KeyGuard, FindsTheKeyHoweverTheStreamIsCut) {
  const std::string stream = "{\"note\":\"see \\u006Bey-Zz\\/\\u004A42 here\"}";
  const size_t completes = stream.find("42 here") + 2;  // index after the '2'
  // One byte per read: exactly the bytes before the completing one pass.
  {
    std::vector<std::string> bytes;
    for (char c : stream) bytes.push_back(std::string(1, c));
    Outcome out = screen(kKey, bytes);
    EXPECT_TRUE(out.end.Is(errKeyInFile));
    EXPECT_EQ(out.chunks.size(), completes - 1);
  }
  // Two reads cut anywhere: the second fails when the completing byte is in
  // it, the first otherwise.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Outcome out = screen(kKey, {stream.substr(0, cut), stream.substr(cut)});
    EXPECT_TRUE(out.end.Is(errKeyInFile));
    EXPECT_EQ(out.chunks.size(), cut < completes ? 1u : 0u);
  }
}

// A plain key cut by read boundaries wherever they fall: in two reads at
// every place, right after its first byte and right before its last
// included, and in three.
TEST(KeyGuard, FindsAPlainKeyCutAnywhere) {
  for (const std::string& key : {kKey, std::string("ab"), std::string("k3y")}) {
    for (size_t cut = 1; cut < key.size(); ++cut) {
      SCOPED_TRACE(key + " cut after " + std::to_string(cut));
      Outcome out = screen(key, {"head " + key.substr(0, cut), key.substr(cut) + " tail"});
      EXPECT_TRUE(out.end.Is(errKeyInFile)) << out.end.Text();
      EXPECT_TRUE(out.hit);
      EXPECT_EQ(out.chunks, std::vector<std::string>{"head " + key.substr(0, cut)});
      for (size_t second = cut + 1; second < key.size(); ++second) {
        SCOPED_TRACE("and after " + std::to_string(second));
        Outcome three = screen(key, {key.substr(0, cut), key.substr(cut, second - cut), key.substr(second)});
        EXPECT_TRUE(three.end.Is(errKeyInFile)) << three.end.Text();
        EXPECT_EQ(three.chunks.size(), 2u);
      }
    }
  }
}

// Reads of the sizes the transfers make, with the key at every place around
// a piece's end: a download's body arrives in pieces of up to 64 KiB and is
// read into a buffer of 256 KiB; an upload's body is taken 512 KiB at a
// time. The read that completes the key fails, and every byte before that
// read's first was passed on.
TEST(KeyGuard, FindsThePlainKeyAroundTheTransfersReadSizes) {
  struct Transfer {
    size_t piece, buffer;
  } transfers[] = {{size_t{64} << 10, size_t{256} << 10}, {size_t{512} << 10, size_t{512} << 10}};
  for (const Transfer& t : transfers) {
    std::string stream(2 * t.piece + kKey.size(), 'x');
    std::string buf(t.buffer, '\0');
    for (size_t at = t.piece - kKey.size(); at <= t.piece + 1; ++at) {
      SCOPED_TRACE("pieces of " + std::to_string(t.piece) + ", key at " + std::to_string(at));
      std::string body = stream;
      body.replace(at, kKey.size(), kKey);
      std::vector<std::string> pieces;
      for (size_t from = 0; from < body.size(); from += t.piece) pieces.push_back(body.substr(from, t.piece));
      ChunkReader src(pieces);
      KeyGuard guard(src, kKey);
      size_t passed = 0;
      Error end;
      for (;;) {
        Result<size_t> r = guard.Read(buf.data(), buf.size());
        if (!r.ok()) {
          end = r.error();
          break;
        }
        passed += *r;
      }
      ASSERT_TRUE(end.Is(errKeyInFile)) << end.Text();
      EXPECT_EQ(passed, (at + kKey.size() - 1) / t.piece * t.piece);
    }
    // Without the key every byte passes.
    Outcome clean = screen(kKey, {stream.substr(0, t.piece), stream.substr(t.piece)});
    EXPECT_TRUE(clean.end.Is(errEOF));
    std::string passed;
    for (const std::string& c : clean.chunks) passed += c;
    EXPECT_EQ(passed, stream);
  }
}

TEST(KeyGuard, PassesSourceErrorsUnchanged) {
  const Error broken = Sentinel("connection reset");
  ChunkReader src({"some ", "bytes"}, broken);
  KeyGuard guard(src, kKey);
  Outcome out = drain(guard);
  EXPECT_EQ(out.end, broken);
  EXPECT_FALSE(out.hit);
  EXPECT_EQ(out.chunks, (std::vector<std::string>{"some ", "bytes"}));
}

TEST(KeyGuard, StaysFailedAfterAHit) {
  ChunkReader src({"key-Zz/J42", "after"});
  KeyGuard guard(src, kKey);
  char buf[64];
  EXPECT_EQ(guard.Read(buf, sizeof buf).error(), errKeyInFile);
  EXPECT_EQ(guard.Read(buf, sizeof buf).error(), errKeyInFile);
  EXPECT_TRUE(guard.hit());
  // The source was not read past the chunk that held the key.
  Result<size_t> rest = src.Read(buf, sizeof buf);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(std::string(buf, *rest), "after");
}

TEST(KeyGuard, SmallReadsTakeTheFrontOfAChunk) {
  ChunkReader src({"abcdefgh"});
  KeyGuard guard(src, "defg");
  char buf[3];
  Result<size_t> got = guard.Read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "abc");
  got = guard.Read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "def");
  EXPECT_EQ(guard.Read(buf, sizeof buf).error(), errKeyInFile);
}

}  // namespace
}  // namespace qm::filetools
