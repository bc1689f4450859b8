// Standard streams as an assistant app may hand them over: closed at start,
// or in non-blocking mode. The program neither reads nor writes anything
// else in their place, and never takes "nothing yet" for an end or a
// failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testapp/test_app.h"
#include "tests/faults/relay_child.h"

namespace qm::faults {
namespace {

// Room for a loaded machine and sanitizer builds on top of any bound.
constexpr double kSlack = 25;

std::string Request(int id, const std::string& method, const std::string& params = "") {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
  if (!params.empty()) line += ",\"params\":" + params;
  return line + "}";
}

std::string Initialize() { return Request(0, "initialize", R"({"protocolVersion":"2025-06-18"})"); }

TEST(StdStreams, ClosedOrNonBlockingStreamsWork) {
  enum class Check { endsOnItsOwn, brokenFromTheStart, answersAsItComes, answersWhenReadLate };
  struct Case {
    const char* name;
    std::vector<int> closed;
    std::vector<int> nonBlocking;
    Check check;
  };
  const Case cases[] = {
      {"stdin closed", {0}, {}, Check::endsOnItsOwn},
      {"stdout closed", {1}, {}, Check::brokenFromTheStart},
      {"stdin and stdout closed", {0, 1}, {}, Check::brokenFromTheStart},
      {"non-blocking stdin", {}, {0}, Check::answersAsItComes},
      {"non-blocking stdout read late", {}, {1}, Check::answersWhenReadLate},
  };
  // One row: an assertion that fails ends its row only.
  auto row = [](const Case& c) {
    SCOPED_TRACE(c.name);
    testapp::TestApp app;
    ASSERT_FALSE(app.Start());
    Scratch scratch(app.port());
    ASSERT_TRUE(scratch.ok());
    RelayOptions o = FullTier(scratch.home(), app.key(), scratch.files());
    // No files folder: nothing is opened before the relay's own pipes, which
    // would take the place of a closed descriptor.
    o.args = {"serve", "--tier", "small"};
    o.closedFds = c.closed;
    o.nonBlockingFds = c.nonBlocking;
    Relay relay(o);
    ASSERT_TRUE(relay.started());

    switch (c.check) {
      case Check::endsOnItsOwn:
        // A closed input is no input: the relay ends by itself at once,
        // instead of reading whatever it opened next in its place.
        EXPECT_EQ(relay.Wait(kSlack), 0);
        EXPECT_NE(relay.Stderr().find("quorbit-mcp: tier small\n"), std::string::npos) << relay.Stderr();
        break;
      case Check::brokenFromTheStart:
        // Replies written to a closed output would vanish: the run ends at
        // once as when the output breaks later, even with input to read.
        relay.Send(Initialize());
        EXPECT_EQ(relay.Wait(kSlack), 1);
        EXPECT_NE(relay.Stderr().find("quorbit-mcp: shutdown: stdout is closed or stalled\n"), std::string::npos)
            << relay.Stderr();
        break;
      case Check::answersAsItComes: {
        // Each line comes after the relay has read all there was.
        ASSERT_TRUE(relay.Send(Initialize()));
        ASSERT_TRUE(relay.WaitFor("0", kSlack));
        ASSERT_TRUE(relay.Send(Request(1, "ping")));
        std::optional<Line> pong = relay.WaitFor("1", kSlack);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->raw, R"({"jsonrpc":"2.0","id":1,"result":{}})");
        relay.CloseStdin();
        EXPECT_EQ(relay.Wait(kSlack), 0);
        break;
      }
      case Check::answersWhenReadLate: {
        ASSERT_TRUE(relay.Send(Initialize()));
        ASSERT_TRUE(relay.WaitFor("0", kSlack));
        relay.StopReading();
        // The pipe as the relay left it (it may have widened it): the reply
        // is larger.
        size_t capacity = relay.StdoutCapacity();
        ASSERT_GT(capacity, 0u);
        std::string text(capacity + 200000, 'x');
        ASSERT_TRUE(relay.Send(Request(2, "tools/call", R"({"name":"echo","arguments":{"text":")" + text + "\"}}")));
        // The pipe is full and the relay has more to write: only now does
        // the reader come back.
        ASSERT_TRUE(Eventually([&] { return relay.StdoutPending() >= capacity; }, kSlack));
        relay.ResumeReading();
        std::optional<Line> echo = relay.WaitFor("2", kSlack);
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->text, text);
        ASSERT_TRUE(relay.Send(Request(3, "ping")));
        EXPECT_TRUE(relay.WaitFor("3", kSlack));
        relay.CloseStdin();
        EXPECT_EQ(relay.Wait(kSlack), 0);
        EXPECT_EQ(relay.Stderr().find("stdout is closed or stalled"), std::string::npos) << relay.Stderr();
        break;
      }
    }
  };
  for (const Case& c : cases) row(c);
}

}  // namespace
}  // namespace qm::faults
