// The serve command's relay as a whole, without an app: what it does on its
// own before anything reaches Quorbit.
#include "serve/serve.h"

#include <gtest/gtest.h>

#include "base/testing/fake_streams.h"

namespace qm::serve {
namespace {

using namespace std::chrono_literals;

std::string Error(const std::string& id, int code, const std::string& message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":\"" + message + "\"}}";
}

TEST(ServeTest, AnUnusableKeyAnswersEveryRequestNotConnected) {
  auto in = std::make_shared<testing::FeedReader>();
  auto out = std::make_shared<testing::RecordingWriter>();
  auto err = std::make_shared<testing::RecordingWriter>();
  Options o;
  o.Key = "${user_config.api_key}";
  o.Tier = "full";
  o.In = in;
  o.Out = out;
  o.Log = err;
  o.ShutdownDeadline = 2s;
  in->Feed(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n");
  in->Feed(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  in->Feed(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  in->Close();
  Loop loop;
  EXPECT_EQ(loop.Run(Serve(Context::Background(), o)), 0);
  std::string text =
      "Quorbit is not connected: the app passed no key. Give this app its key from Quorbit \xE2\x96\xB8 Settings "
      "\xE2\x96\xB8 AI apps, then restart it.";
  std::vector<std::string> want = {Error("1", -32001, text), Error("2", -32001, text)};
  EXPECT_EQ(out->Lines(), want);
  std::string log = err->Text();
  EXPECT_NE(log.find("quorbit-mcp: not connected until restart: the app passed no key\n"), std::string::npos);
  // No file tools without a key: no temporary folder was made for them.
  EXPECT_EQ(log.find("file tools"), std::string::npos);
}

}  // namespace
}  // namespace qm::serve
