/*
 * Feeds whole file texts to parseFile and compares the port or the exact error text, with no files
 * on disk. Two tables hold the accepted and the refused texts, and a third test pins the size
 * limit. Some refused rows also pin the order of the rules, because a text that breaks several
 * must report the one that is met first.
 */
#include "endpoint/format.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::endpoint {
namespace {

// Separate copies of the texts, so a change of wording in the parser fails here.
constexpr char kNotObject[] = "the endpoint file is not one JSON object";
constexpr char kBadVersion[] = "the endpoint file's version is not 1";
constexpr char kBadPort[] = "the endpoint file's port is not between 1 and 65535";

TEST(EndpointFormat, AcceptsWellFormedFiles) {
  struct Case {
    std::string text;
    int port;
  } cases[] = {
      {R"({"v":1,"port":47800})", 47800},
      {R"({"port":47800,"v":1})", 47800},
      {" \t\r\n{ \"v\" : 1 , \"port\" : 1 }\n\n", 1},
      {R"({"v":1,"port":65535})", 65535},
      {R"({"v":1,"port":80,"port ":"x","vv":{}})", 80},
      {R"({"x":{"a":[1,2.5e3,{"b":null}],"c":"\"}"},"v":1,"x":true,"x":false,"x":"é","port":9,"x":-1E-2})", 9},
      {R"({"\u0076":1,"\u0070ort":7})", 7},
      {R"({"v":1,"port":8,"":0,"V":2,"Port":0})", 8},
  };
  for (const Case& c : cases) {
    Result<int> got = parseFile(c.text);
    // `*got` below needs a port, so a refused row ends the test here and prints its error.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.port) << c.text;
  }
}

// Two of the numbers show where one rule gives way to another: 9223372036854775807 fits an int64_t
// and fails as a port, while 9223372036854775808 doesn't fit and fails as malformed text.
TEST(EndpointFormat, RefusesWithTheFirstRuleBroken) {
  struct Case {
    std::string text;
    std::string rule;
  } cases[] = {
      {"", kNotObject},
      {"   ", kNotObject},
      {"[1]", kNotObject},
      {"1", kNotObject},
      {R"({"v":1,"port":47800} {})", kNotObject},
      {R"({"v":1,"port":47800}})", kNotObject},
      {R"({"v":1,"port":47800)", kNotObject},
      {R"({"v":1,"port":47800,})", kNotObject},
      {R"({,"v":1,"port":47800})", kNotObject},
      {R"({"v":1 "port":47800})", kNotObject},
      {R"({"v":1,"port":47800])", kNotObject},
      {R"({"v"1,"port":47800})", kNotObject},
      {R"({v:1,"port":47800})", kNotObject},
      {R"({"v":1,"port":47800.0})", kNotObject},
      {R"({"v":1,"port":4.78e4})", kNotObject},
      {R"({"v":1,"port":1e2})", kNotObject},
      {R"({"v":1,"port":"47800"})", kNotObject},
      {R"({"v":true,"port":47800})", kNotObject},
      {R"({"v":1,"port":[47800]})", kNotObject},
      {R"({"v":1,"port":{}})", kNotObject},
      {R"({"v":1,"port":01})", kNotObject},
      {R"({"v":1,"port":+1})", kNotObject},
      {R"({"v":1,"port":9223372036854775808})", kNotObject},
      {R"({"v":1,"port":-9223372036854775809})", kNotObject},
      {R"({"v":1,"port":47800,"x":[1,]})", kNotObject},
      {R"({"v":1,"port":47800,"x":tru})", kNotObject},
      {R"({"v":1,"port":47800,"x":"a)" "\n" R"("})", kNotObject},
      {R"({"v":1,"port":47800,"x":"\x"})", kNotObject},
      {"{\"v\":1,\"port\":47800,\"x\":\"\xff\"}", kNotObject},
      // Duplicates win over whatever follows them, even broken text.
      {R"({"v":1,"v":1,"port":47800})", "the endpoint file names v twice"},
      {R"({"v":null,"v":1,"port":1})", "the endpoint file names v twice"},
      {R"({"v":1,"port":1,"\u0070ort":2})", "the endpoint file names port twice"},
      {R"({"v":1,"port":1,"port":[)", "the endpoint file names port twice"},
      // Version before port.
      {R"({"v":2,"port":47800})", kBadVersion},
      {R"({"port":47800})", kBadVersion},
      {R"({})", kBadVersion},
      {R"({"v":null,"port":47800})", kBadVersion},
      {R"({"v":1,"port":0})", kBadPort},
      {R"({"v":1,"port":65536})", kBadPort},
      {R"({"v":1,"port":-1})", kBadPort},
      {R"({"v":1,"port":9223372036854775807})", kBadPort},
      {R"({"v":1,"port":-9223372036854775808})", kBadPort},
      {R"({"v":1})", kBadPort},
      {R"({"v":1,"port":null})", kBadPort},
  };
  for (const Case& c : cases) {
    Result<int> got = parseFile(c.text);
    // error() is asked for only once ok() is known to be false; an accepted row ends the test and
    // prints its text.
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text(), c.rule) << c.text;
  }
}

TEST(EndpointFormat, SizeLimitIsInclusiveAt256Bytes) {
  std::string body = R"({"v":1,"port":47800})";
  // 20 bytes of object plus 236 spaces; trailing white space is legal, so only the size is at
  // stake.
  std::string exact = body + std::string(kMaxFileSize - body.size(), ' ');
  ASSERT_EQ(exact.size(), 256u);
  Result<int> ok = parseFile(exact);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 47800);

  // One more space makes 257 bytes and the text is still valid JSON, so only the size rule can
  // refuse it.
  Result<int> over = parseFile(exact + " ");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "the endpoint file is larger than 256 bytes");
  // The size rule comes before every other.
  EXPECT_EQ(parseFile(std::string(300, 'x')).error().Text(), "the endpoint file is larger than 256 bytes");
}

}  // namespace
}  // namespace qm::endpoint
