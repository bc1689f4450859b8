// The multipart body of an upload and the UUIDs that make it unique.
#include "filetools/upload.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/testing/fake_streams.h"

namespace qm::filetools {
namespace {

// Reads a body to its end (or first error) in pieces of `piece` bytes.
std::string Drain(ByteReader& r, size_t piece, Error* err) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    Result<size_t> n = r.Read(buf.data(), buf.size());
    if (!n.ok()) {
      *err = n.error();
      return out;
    }
    out.append(buf.data(), *n);
  }
}

TEST(UUID4Test, IsARandomVersion4UUID) {
  std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  Result<std::string> a = uuid4(), b = uuid4();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, shape)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(MultipartBodyTest, IsTheExactStreamWithTheNameEscaped) {
  auto file = std::make_unique<testing::ChunkReader>(std::vector<std::string>{"hello ", "world"});
  Result<std::unique_ptr<MultipartBody>> made = MultipartBody::New(std::move(file), "a\"b\r\nc%22.txt", "the-key");
  ASSERT_TRUE(made.ok());
  MultipartBody& body = **made;
  const std::string& type = body.contentType();
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=quorbit-mcp-", 0), 0u);
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(boundary.size(), 48u);

  EXPECT_FALSE(body.sent());
  Error err;
  std::string all = Drain(body, 7, &err);
  EXPECT_TRUE(err.Is(errEOF));
  EXPECT_TRUE(body.sent());
  EXPECT_FALSE(body.guard().hit());
  EXPECT_EQ(all, "--" + boundary + "\r\n" +
                     "Content-Disposition: form-data; name=\"file\"; filename=\"a%22b%0D%0Ac%22.txt\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\nhello world\r\n--" +
                     boundary + "--\r\n");

  auto other = MultipartBody::New(std::make_unique<testing::ChunkReader>(std::vector<std::string>{}), "x", "k");
  EXPECT_NE((*other)->contentType(), type);
}

TEST(MultipartBodyTest, StopsBeforeTheClosingBoundaryWhenTheKeyAppears) {
  for (std::string name : {std::string("plain.txt"), std::string("the-key.txt")}) {
    auto file = std::make_unique<testing::ChunkReader>(std::vector<std::string>{"abc the-", "key def"});
    auto body = MultipartBody::New(std::move(file), name, "the-key").value();
    Error err;
    std::string sent = Drain(*body, 4096, &err);
    EXPECT_TRUE(err.Is(errKeyInFile)) << name;
    EXPECT_TRUE(body->guard().hit());
    EXPECT_FALSE(body->sent());
    EXPECT_EQ(sent.find("the-key"), std::string::npos);
    EXPECT_EQ(sent.find("--\r\n"), std::string::npos);  // the closing boundary never went out
  }
}

// Taken as the HTTP client takes an upload, 512 KiB a read, from a file
// whose key begins with the last byte of a read: the key is cut right after
// its first byte, and the body still stops before the key is whole.
TEST(MultipartBodyTest, StopsAtAKeyCutAfterItsFirstByteByTheClientsReads) {
  constexpr size_t kRead = 512 * 1024;
  const std::string key = "the-key";
  for (size_t at : {kRead - 1, 2 * kRead - 1}) {
    std::string content(3 * kRead, 'x');
    content.replace(at, key.size(), key);
    auto file = std::make_unique<testing::ChunkReader>(std::vector<std::string>{content});
    auto body = MultipartBody::New(std::move(file), "f.bin", key).value();
    Error err;
    std::string sent = Drain(*body, kRead, &err);
    EXPECT_TRUE(err.Is(errKeyInFile)) << at << ": " << err.Text();
    EXPECT_FALSE(body->sent());
    EXPECT_EQ(sent.find(key), std::string::npos) << at;
    // Everything before the read that would complete the key went out.
    EXPECT_EQ(sent.substr(sent.size() - 1), "t") << at;
  }
}

TEST(MultipartBodyTest, PassesOnAFailingFile) {
  Error broken = Error::New("disk on fire");
  auto file = std::make_unique<testing::ChunkReader>(std::vector<std::string>{"abc"}, broken);
  auto body = MultipartBody::New(std::move(file), "f", "k3y").value();
  Error err;
  Drain(*body, 4096, &err);
  EXPECT_TRUE(err.Is(broken));
  EXPECT_FALSE(body->sent());
}

}  // namespace
}  // namespace qm::filetools
