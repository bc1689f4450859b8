#include "testapp/test_app.h"

#include <gtest/gtest.h>

#include "app/http_client.h"

namespace qm::testapp {
namespace {

struct Reply {
  int status = 0;
  std::optional<std::string> session;
  std::string body;
};

// One exchange with the app, with the headers the relay would send.
Reply Call(const TestApp& app, std::string method, std::string tier, std::optional<std::string> body,
           std::string session = "", std::string key = "") {
  app::HTTPClient client;
  app::HTTPRequest r;
  r.method = std::move(method);
  r.url = "http://127.0.0.1:" + std::to_string(app.port()) + "/mcp/" + tier;
  r.headers = {{"Authorization", "Bearer " + (key.empty() ? app.key() : key)}};
  if (!session.empty()) r.headers.emplace_back("Mcp-Session-Id", session);
  if (body) r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  Result<std::shared_ptr<app::HTTPResponse>> got = client.Send(Context::Background(), r);
  if (!got.ok()) return Reply{};
  Reply out{(*got)->status(), (*got)->Header("Mcp-Session-Id"), ""};
  (*got)->ReadTo([&](std::string_view p) {
    out.body.append(p);
    return Error();
  });
  return out;
}

const std::string kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
const std::string kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

TEST(TestApp, KeepsSessionsAndChecksTheKey) {
  TestApp app;
  ASSERT_FALSE(app.Start());
  EXPECT_EQ(Call(app, "POST", "small", kInit, "", "wrong").status, 401);
  EXPECT_EQ(Call(app, "POST", "tiny", kInit).status, 404);
  EXPECT_EQ(Call(app, "GET", "small", std::nullopt).status, 405);

  Reply init = Call(app, "POST", "small", kInit);
  ASSERT_EQ(init.status, 200);
  ASSERT_TRUE(init.session);
  EXPECT_EQ(app.Sessions(), std::vector<std::string>{*init.session});
  EXPECT_EQ(Call(app, "POST", "small", kPing).status, 400);  // no session named
  EXPECT_EQ(Call(app, "POST", "small", kPing, "unknown").status, 404);
  Reply ping = Call(app, "POST", "small", kPing, *init.session);
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(Call(app, "POST", "small", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", *init.session)
                .status,
            202);
  EXPECT_EQ(Call(app, "DELETE", "small", std::nullopt, *init.session).status, 200);
  EXPECT_EQ(Call(app, "POST", "small", kPing, *init.session).status, 404);

  std::vector<Request> seen = app.Requests();
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[3].rpcMethod, "initialize");
  EXPECT_EQ(seen[3].rpcID, "1");
  EXPECT_EQ(seen[8].method, "DELETE");
  EXPECT_EQ(seen[8].Header("mcp-session-id"), *init.session);
}

TEST(TestApp, ARestartMovesToAnotherPortAndForgetsSessions) {
  TestApp app;
  ASSERT_FALSE(app.Start());
  int before = app.port();
  Reply init = Call(app, "POST", "large", kInit);
  ASSERT_TRUE(init.session);
  ASSERT_FALSE(app.Restart());
  EXPECT_NE(app.port(), before);
  EXPECT_EQ(Call(app, "POST", "large", kPing, *init.session).status, 404);

  ASSERT_FALSE(app.Restart(true));
  EXPECT_EQ(Call(app, "POST", "large", kInit).status, 200);
}

TEST(TestApp, FaultsApplyToTheRequestsTheyMatch) {
  TestApp app;
  ASSERT_FALSE(app.Start());
  app.Misbehave(Fault::Reply(503, "busy", "text/plain").For("ping").Times(2));
  Reply init = Call(app, "POST", "small", kInit);
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(Call(app, "POST", "small", kPing, *init.session).status, 503);
  EXPECT_EQ(Call(app, "POST", "small", kPing, *init.session).status, 503);
  EXPECT_EQ(Call(app, "POST", "small", kPing, *init.session).status, 200);

  app.Misbehave(Fault::KeyInReply(true));
  Reply escaped = Call(app, "POST", "small", kPing, *init.session);
  EXPECT_EQ(escaped.body.find(app.key()), std::string::npos);
  EXPECT_NE(escaped.body.find("\\u0074\\u0065\\u0073\\u0074"), std::string::npos);  // "test"

  app.Misbehave(Fault::WrongID());
  EXPECT_NE(Call(app, "POST", "small", kPing, *init.session).body.find("\"id\":\"someone-else\""),
            std::string::npos);
}

}  // namespace
}  // namespace qm::testapp
