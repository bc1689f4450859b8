// The multipart body of an upload and the UUIDs that make it unique.
#include "filetools/upload.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "base/json_text.h"
#include "base/testing/co_assert.h"
#include "base/testing/block.h"
#include "base/testing/fake_streams.h"
#include "base/timer.h"
#include "filetools/progress.h"

namespace qm::filetools {
namespace {

using namespace std::chrono_literals;

// What an exchange took of a body, and what ended it: errEOF when the body
// ended, else the body's error.
struct Taken {
  std::string bytes;
  Error end;
};

// Takes `body` as the HTTP exchange does, on the loop: pieces of at most
// `piece` bytes, whenever the body has nothing at hand a wait for its waker,
// and nothing more once its announced length was taken. A body that never
// wakes its exchange ends the take with an error instead of hanging the
// test.
Task<Taken> TakeAll(std::shared_ptr<MultipartBody> body, size_t piece) {
  auto more = std::make_shared<std::shared_ptr<Signal>>(std::make_shared<Signal>());
  body->setWaker([more] { (*more)->Fire(); });
  body->Start();
  Taken out;
  std::string buf(piece, '\0');
  for (;;) {
    if (static_cast<int64_t>(out.bytes.size()) == body->length()) {
      out.end = errEOF;
      break;
    }
    // Wake-ups come only from tasks on this loop, so none is lost between
    // the new signal and the Take.
    *more = std::make_shared<Signal>();
    Result<size_t> n = body->Take(buf.data(), buf.size());
    if (n.ok()) {
      if (*n == 0) {
        out.end = errEOF;
        break;
      }
      out.bytes.append(buf.data(), *n);
      continue;
    }
    if (!n.error().Is(app::errNotYet)) {
      out.end = n.error();
      break;
    }
    std::shared_ptr<Signal> woken = *more;
    Timer bound(10s);
    size_t event = co_await Select(On(*woken), On(bound.signal()));
    if (event != 0) {
      out.end = Error::New("the body never woke its exchange");
      break;
    }
  }
  body->Stop();
  body->setWaker(nullptr);
  co_return out;
}

Taken Take(std::shared_ptr<MultipartBody> body, size_t piece) {
  Loop loop;
  return loop.Run(TakeAll(std::move(body), piece));
}

std::unique_ptr<ByteReader> Chunks(std::vector<std::string> chunks, Error end = errEOF) {
  return std::make_unique<testing::ChunkReader>(std::move(chunks), std::move(end));
}

// The boundary of a body, from its content type.
std::string BoundaryOf(const MultipartBody& body) {
  const std::string& type = body.contentType();
  return type.substr(type.find('=') + 1);
}

// A progress report whose clock stands one second after its start from the
// first byte on, recording the progress figure of every notification.
struct Progress {
  TimePoint now{};
  std::vector<int64_t> told;
  std::shared_ptr<ProgressReport> report = std::make_shared<ProgressReport>(
      "1", "uploaded",
      [this](std::string line) {
        auto fields = json::Members(line);
        for (auto& [name, value] : fields.value_or(decltype(fields)::value_type{})) {
          if (name != "params") continue;
          auto params = json::Members(value);
          for (auto& [n, v] : params.value_or(decltype(params)::value_type{})) {
            if (n == "progress") told.push_back(std::stoll(std::string(v)));
          }
        }
        return true;
      },
      [this] {
        TimePoint at = now;
        now = TimePoint{} + 1s;
        return at;
      });
};

TEST(UUID4Test, IsARandomVersion4UUID) {
  std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  Result<std::string> a = uuid4(), b = uuid4();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(*a, shape)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(MultipartBodyTest, IsTheExactStreamWithTheNameEscaped) {
  Result<std::shared_ptr<MultipartBody>> made =
      MultipartBody::New(Chunks({"hello ", "world"}), 11, "a\"b\r\nc%22.txt", "the-key");
  ASSERT_TRUE(made.ok());
  std::shared_ptr<MultipartBody> body = *made;
  const std::string& type = body->contentType();
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=quorbit-mcp-", 0), 0u);
  std::string boundary = BoundaryOf(*body);
  EXPECT_EQ(boundary.size(), 48u);

  EXPECT_FALSE(body->sent());
  Taken all = Take(body, 7);
  EXPECT_TRUE(all.end.Is(errEOF)) << all.end.Text();
  EXPECT_TRUE(body->sent());
  EXPECT_FALSE(body->guard().hit());
  std::string want = "--" + boundary + "\r\n" +
                     "Content-Disposition: form-data; name=\"file\"; filename=\"a%22b%0D%0Ac%22.txt\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\nhello world\r\n--" +
                     boundary + "--\r\n";
  EXPECT_EQ(all.bytes, want);
  EXPECT_EQ(body->length(), static_cast<int64_t>(want.size()));

  auto other = MultipartBody::New(Chunks({}), 0, "x", "k");
  EXPECT_NE((*other)->contentType(), type);
  EXPECT_FALSE(MultipartBody::New(Chunks({}), -1, "x", "k").ok());  // a size that is not known
}

TEST(MultipartBodyTest, StopsBeforeTheClosingBoundaryWhenTheKeyAppears) {
  for (std::string name : {std::string("plain.txt"), std::string("the-key.txt")}) {
    auto body = MultipartBody::New(Chunks({"abc the-", "key def"}), 15, name, "the-key").value();
    Taken sent = Take(body, 4096);
    EXPECT_TRUE(sent.end.Is(errKeyInFile)) << name;
    EXPECT_TRUE(body->guard().hit());
    EXPECT_FALSE(body->sent());
    EXPECT_EQ(sent.bytes.find("the-key"), std::string::npos);
    EXPECT_EQ(sent.bytes.find("--\r\n"), std::string::npos);  // the closing boundary never went out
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
    auto body = MultipartBody::New(Chunks({content}), static_cast<int64_t>(content.size()), "f.bin", key).value();
    Taken sent = Take(body, kRead);
    EXPECT_TRUE(sent.end.Is(errKeyInFile)) << at << ": " << sent.end.Text();
    EXPECT_FALSE(body->sent());
    EXPECT_EQ(sent.bytes.find(key), std::string::npos) << at;
    // Everything before the read that would complete the key went out.
    EXPECT_EQ(sent.bytes.substr(sent.bytes.size() - 1), "t") << at;
  }
}

TEST(MultipartBodyTest, PassesOnAFailingFile) {
  Error broken = Error::New("disk on fire");
  auto body = MultipartBody::New(Chunks({"abc"}, broken), 3, "f", "k3y").value();
  Taken sent = Take(body, 4096);
  EXPECT_TRUE(sent.end.Is(broken)) << sent.end.Text();
  EXPECT_FALSE(body->sent());
  EXPECT_EQ(sent.bytes.find("--" + BoundaryOf(*body) + "--"), std::string::npos);
}

// A file that is not the size it had when it was opened fails the body
// before its closing boundary: the app never gets a complete body of it,
// and no more of it than that size is sent or counted.
TEST(MultipartBodyTest, AFileThatChangedSizeNeverMakesACompleteBody) {
  struct Case {
    const char* name;
    int64_t size;  // when opened
    std::vector<std::string> chunks;
  } cases[] = {
      {"ends early", 10, {"abcde"}},
      {"ends early after several reads", 10, {"ab", "cd", "ef"}},
      {"emptied", 3, {}},
      {"grew in a later read", 5, {"abcde", "f"}},
      {"grew within one read", 5, {"abcdefgh"}},
      {"was empty, then grew", 0, {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Progress progress;
    auto body = MultipartBody::New(Chunks(c.chunks), c.size, "f.bin", "k3y", progress.report).value();
    std::string boundary = BoundaryOf(*body);
    Taken sent = Take(body, 3);
    EXPECT_TRUE(sent.end.Is(errFileChanged)) << sent.end.Text();
    EXPECT_FALSE(body->sent());
    EXPECT_EQ(sent.bytes.find("\r\n--" + boundary + "--"), std::string::npos);
    // A change seen before the exchange took anything fails the body from
    // its first byte on.
    size_t head = sent.bytes.find("\r\n\r\n");
    size_t file = head == std::string::npos ? 0 : sent.bytes.size() - head - 4;
    EXPECT_LE(static_cast<int64_t>(file), c.size);
    for (int64_t told : progress.told) EXPECT_LE(told, c.size);
  }
}

// The file's bytes are counted as the exchange takes them, and the end is
// told only once the whole body went out, closing boundary included.
TEST(MultipartBodyTest, CountsTheFileAsTheExchangeTakesIt) {
  Progress whole;
  auto body = MultipartBody::New(Chunks({"abc", "defg"}), 7, "f", "k3y", whole.report).value();
  Taken sent = Take(body, 4096);
  ASSERT_TRUE(sent.end.Is(errEOF)) << sent.end.Text();
  // The first piece is told at once (its interval is over); the second,
  // within the next interval, only by the end.
  EXPECT_EQ(whole.told, (std::vector<int64_t>{3, 7}));

  // The same file grown by a byte: every one of its bytes is taken, but the
  // body fails, and no end is told.
  Progress grown;
  body = MultipartBody::New(Chunks({"abc", "defg", "h"}), 7, "f", "k3y", grown.report).value();
  sent = Take(body, 4096);
  EXPECT_TRUE(sent.end.Is(errFileChanged)) << sent.end.Text();
  for (int64_t told : grown.told) EXPECT_LT(told, 7);
}

// A file whose first read is under way until the test lets it end.
class HeldReader : public ByteReader {
 public:
  HeldReader(std::shared_ptr<Signal> entered, std::shared_ptr<testing::Latch> release)
      : entered_(std::move(entered)), release_(std::move(release)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    entered_->Fire();
    release_->Wait();
    return inner_.Read(buf, n);
  }

 private:
  std::shared_ptr<Signal> entered_;
  std::shared_ptr<testing::Latch> release_;
  testing::ChunkReader inner_{{"0123456789"}};
};

// The waker belongs to an exchange that may be gone once the body is
// stopped: a read that was under way then and ends later must not call it.
Task<void> StopWhileAReadIsUnderWay(std::shared_ptr<int> woken) {
  auto entered = std::make_shared<Signal>();
  auto release = std::make_shared<testing::Latch>();
  struct Released {
    std::shared_ptr<testing::Latch> l;
    ~Released() { l->Open(); }
  } released{release};
  auto body = MultipartBody::New(std::make_unique<HeldReader>(entered, release), 10, "f", "k3y").value();
  body->setWaker([woken] { ++*woken; });
  body->Start();
  Timer bound(10s);
  size_t event = co_await Select(On(*entered), On(bound.signal()));
  CO_ASSERT_EQ(event, 0u);
  body->Stop();
  release->Open();
  // The read ahead holds the body until it has handled the read's end.
  std::weak_ptr<MultipartBody> held = body;
  body.reset();
  while (!held.expired() && !bound.Fired()) co_await Sleep(1ms);
  EXPECT_TRUE(held.expired()) << "the read ahead never ended";
}

TEST(MultipartBodyTest, NeverWakesTheExchangeOnceStopped) {
  auto woken = std::make_shared<int>(0);
  Loop loop;
  loop.Run(StopWhileAReadIsUnderWay(woken));
  EXPECT_EQ(*woken, 0);
}

}  // namespace
}  // namespace qm::filetools
