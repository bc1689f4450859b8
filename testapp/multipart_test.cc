/*
 * Tests the multipart reader, and the generated pattern and content hash that the test app uses
 * for file contents. Most reader tests go through Read, which feeds a list of pieces to a new
 * reader with a Collect handler and returns the verdict, the error and the collected parts. The
 * expectations cover where the input is split, which bodies are refused and what a handler's
 * refusal does.
 */
#include "testapp/multipart.h"

#include <gtest/gtest.h>

#include <vector>

#include "testapp/pattern.h"

namespace qm::testapp {
namespace {

struct Part {
  PartHead head;
  std::string data;
  bool ended = false;
};

// Relies on the reader's order of calls: OnPart adds the entry that OnData and OnPartEnd then
// reach through back(), which would be undefined on an empty vector.
class Collect : public MultipartReader::Handler {
 public:
  std::vector<Part> parts;
  std::string OnPart(const PartHead& head) override {
    parts.push_back(Part{head, "", false});
    return "";
  }
  void OnData(std::string_view data) override { parts.back().data.append(data); }
  void OnPartEnd() override { parts.back().ended = true; }
};

const std::string kBoundary = "quorbit-mcp-0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

// The body feeds `pieces` one after the other, then finishes.
struct Outcome {
  bool ok;
  bool complete;
  std::string error;
  std::vector<Part> parts;
};
Outcome Read(const std::vector<std::string_view>& pieces) {
  Collect c;
  MultipartReader reader(kBoundary, &c);
  // The result of Feed can be ignored, since Finish also returns false after a failure.
  for (std::string_view p : pieces) reader.Feed(p);
  // Finish comes before the error is read, because it sets the error itself when the closing
  // delimiter is absent.
  bool ok = reader.Finish();
  return Outcome{ok, reader.complete(), reader.error(), c.parts};
}

TEST(Multipart, FindsTheBoundaryOfAFormType) {
  EXPECT_EQ(FormBoundary("multipart/form-data; boundary=abc"), "abc");
  // The type and the parameter name ignore case, and the quotes allow a space and a semicolon in
  // the boundary.
  EXPECT_EQ(FormBoundary("Multipart/Form-Data;boundary=\"a b;c\""), "a b;c");
  EXPECT_EQ(FormBoundary("multipart/form-data; charset=x; BOUNDARY=q-1"), "q-1");
  EXPECT_FALSE(FormBoundary("multipart/mixed; boundary=abc"));
  EXPECT_FALSE(FormBoundary("multipart/form-data"));
  EXPECT_FALSE(FormBoundary("multipart/form-data; boundary="));
  // One character over the limit of 70.
  EXPECT_FALSE(FormBoundary("multipart/form-data; boundary=" + std::string(71, 'b')));
  EXPECT_FALSE(FormBoundary("application/octet-stream"));
}

// The content holds near-misses of the delimiter (the boundary without its
// line end, a cut-short delimiter, a lone CR), so a reader that matches
// too little or at a split ends the part early or loses bytes.
TEST(Multipart, ReadsTheSamePartsWhereverTheBodyIsSplit) {
  // The first near-miss stops after 30 characters of the boundary and the last lacks only its
  // final character. The closing CR stands directly before the real delimiter's own CR LF, so the
  // reader must give it out as content and still find the delimiter.
  std::string content = "\r\n--" + kBoundary.substr(0, 30) + "\r\r\n-" + std::string(1, '\0') + "--" + kBoundary + "x" +
                        "\r\n--" + kBoundary.substr(0, kBoundary.size() - 1) + "\r";
  // The body also has text before the first delimiter and after the last, and two spaces after the
  // second boundary, all of which must be skipped.
  std::string body = "preamble\r\n--" + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + kBoundary +
                     "  \r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22b.txt\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     content + "\r\n--" + kBoundary + "--\r\nepilogue";
  auto check = [&](const Outcome& o, const std::string& where) {
    // A failed ASSERT leaves only this lambda, so the loop below goes on with the next cut.
    ASSERT_TRUE(o.ok) << where << ": " << o.error;
    EXPECT_TRUE(o.complete) << where;
    ASSERT_EQ(o.parts.size(), 2u) << where;
    EXPECT_EQ(o.parts[0].head.name, "note");
    EXPECT_FALSE(o.parts[0].head.filename);
    EXPECT_EQ(o.parts[0].data, "hello") << where;
    // The escape stays as it was sent, since the reader does not decode filenames.
    EXPECT_EQ(o.parts[1].head.filename, "a%22b.txt");
    EXPECT_EQ(o.parts[1].head.contentType, "application/octet-stream");
    EXPECT_EQ(o.parts[1].data, content) << where;
    EXPECT_TRUE(o.parts[0].ended && o.parts[1].ended) << where;
  };
  std::string_view all(body);
  // The cuts at 0 and at body.size() make one of the two pieces empty, which must change nothing.
  for (size_t cut = 0; cut <= body.size(); ++cut)
    check(Read({all.substr(0, cut), all.substr(cut)}), "cut " + std::to_string(cut));
  std::vector<std::string_view> bytes;
  // Each delimiter and each header line now arrives over many calls, so every state has to wait
  // for more input.
  for (size_t i = 0; i < body.size(); ++i) bytes.push_back(all.substr(i, 1));
  check(Read(bytes), "byte by byte");
}

TEST(Multipart, ReadsAPartThatStartsTheBodyAndHasNoHeadersOrContent) {
  // The delimiter has no line end before it here and is found because the reader's buffer starts
  // with one. After the blank line the next delimiter follows at once, so OnData is never called.
  // The name is given without quotes.
  Outcome o = Read({"--" + kBoundary + "\r\nContent-Disposition: form-data; name=file; filename=\"\"\r\n\r\n\r\n--" +
                    kBoundary + "--"});
  ASSERT_TRUE(o.ok) << o.error;
  ASSERT_EQ(o.parts.size(), 1u);
  EXPECT_EQ(o.parts[0].head.name, "file");
  // Present but empty, which differs from the absent filename of an ordinary field.
  EXPECT_EQ(o.parts[0].head.filename, "");
  EXPECT_EQ(o.parts[0].data, "");
}

TEST(Multipart, RefusesMalformedBodies) {
  const std::string d = "--" + kBoundary;
  // Ends with one line end only, so the cases add a second to close the headers, or more header
  // text to continue them. In the last case 20,000 characters without a blank line exceed the
  // limit of 16 * 1024 = 16,384.
  const std::string disp = "Content-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n";
  struct Case {
    std::string name, body;
  } cases[] = {
      {"no boundary at all", "just some text"},
      {"no closing boundary", d + "\r\n" + disp + "\r\nabc"},
      {"cut inside the closing boundary", d + "\r\n" + disp + "\r\nabc\r\n" + d.substr(0, 10)},
      {"text after the boundary on its line", d + "junk\r\n" + disp + "\r\nabc\r\n" + d + "--"},
      {"no Content-Disposition", d + "\r\nContent-Type: text/plain\r\n\r\nabc\r\n" + d + "--"},
      {"a disposition other than form-data",
       d + "\r\nContent-Disposition: attachment; name=\"file\"\r\n\r\nx\r\n" + d + "--"},
      {"a disposition without a name",
       d + "\r\nContent-Disposition: form-data; filename=\"f\"\r\n\r\nx\r\n" + d + "--"},
      {"an unterminated quoted name", d + "\r\nContent-Disposition: form-data; name=\"file\r\n\r\nx\r\n" + d + "--"},
      {"a header line without a colon", d + "\r\n" + disp + "oops\r\n\r\nx\r\n" + d + "--"},
      {"endless part headers", d + "\r\n" + disp + std::string(20000, 'h')},
  };
  for (const Case& c : cases) {
    Outcome o = Read({c.body});
    EXPECT_FALSE(o.ok) << c.name;
    // Each refusal has to give a reason, whether it came from Feed or only from Finish.
    EXPECT_FALSE(o.error.empty()) << c.name;
    EXPECT_FALSE(o.complete) << c.name;
  }
}

TEST(Multipart, AHandlerCanRejectAPart) {
  struct Refuse : Collect {
    std::string OnPart(const PartHead& head) override {
      // A refused part does not reach Collect, so it leaves no entry in parts.
      return head.name == "bad" ? "no bad parts" : Collect::OnPart(head);
    }
  } refuse;
  MultipartReader reader(kBoundary, &refuse);
  // The line end after "1" may begin a delimiter, so the reader holds it back.
  EXPECT_TRUE(reader.Feed("--" + kBoundary + "\r\nContent-Disposition: form-data; name=ok\r\n\r\n1\r\n"));
  // Completes that delimiter across the two calls, which ends the first part. The handler then
  // refuses the second part in the same Feed.
  EXPECT_FALSE(reader.Feed("--" + kBoundary + "\r\nContent-Disposition: form-data; name=bad\r\n\r\n2\r\n"));
  // Even a proper closing delimiter cannot revive a reader that has failed.
  EXPECT_FALSE(reader.Feed("--" + kBoundary + "--\r\n"));
  EXPECT_FALSE(reader.Finish());
  // Finish leaves the handler's text in place and does not report a missing boundary instead.
  EXPECT_EQ(reader.error(), "no bad parts");
  ASSERT_EQ(refuse.parts.size(), 1u);
  EXPECT_EQ(refuse.parts[0].data, "1");
}

TEST(Pattern, AnyRangeMatchesTheWholeAndTheHashIgnoresSplits) {
  const std::string whole = PatternBytes(0, 4096);
  // The offsets and lengths fall on, just before and just after multiples of 8. The longest range
  // ends at 1000 + 1500 = 2500, inside the 4096 bytes.
  for (uint64_t offset : {0, 1, 7, 8, 13, 1000}) {
    for (size_t n : {0, 1, 5, 8, 9, 17, 1500}) {
      EXPECT_EQ(PatternBytes(offset, n), whole.substr(offset, n)) << offset << "+" << n;
    }
  }
  // Guards against a pattern that merely repeats its first eight bytes, which would hide content
  // shifted by eight.
  EXPECT_NE(whole.substr(0, 8), whole.substr(8, 8));

  uint64_t digest = ContentHash::Of(whole);
  for (size_t step : {1, 3, 8, 1000}) {
    ContentHash h;
    // 4096 is not a multiple of 3 or 1000, so those steps end with a shorter piece, which substr
    // cuts to fit.
    for (size_t at = 0; at < whole.size(); at += step) h.Update(std::string_view(whole).substr(at, step));
    EXPECT_EQ(h.Digest(), digest) << "pieces of " << step;
  }
  EXPECT_EQ(PatternHash(whole.size()), digest);
  std::string changed = whole;
  // Flips a single bit in the middle, leaving the length the same.
  changed[2000] ^= 1;
  EXPECT_NE(ContentHash::Of(changed), digest);
  EXPECT_NE(ContentHash::Of(whole + std::string(1, '\0')), digest);  // a trailing zero counts
  // Empty content and a single zero byte must differ as well, so the length has to count even when
  // the bytes are zero.
  EXPECT_NE(ContentHash::Of(""), ContentHash::Of(std::string(1, '\0')));
}

}  // namespace
}  // namespace qm::testapp
