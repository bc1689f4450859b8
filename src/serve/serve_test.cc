// The serve command's relay as a whole, without an app: what it does on its
// own before anything reaches Quorbit.
#include "serve/serve.h"

#include <gtest/gtest.h>

#include "base/testing/fake_streams.h"
#include "filesfolder/dir.h"
#include "filesfolder/paths.h"
#include "filesfolder/test_util.h"
#include "testing/func_endpoint.h"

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

// A run that was killed in the middle of a download left its part file in
// the files folder: the next run on that folder removes it, and says so.
TEST(ServeTest, RemovesPartFilesAnEarlierRunLeftInTheFilesFolder) {
  files::testing::TempFolder t;
  std::string folder = files::resolveLinks(t.path()).value() + "/files";
  Result<std::shared_ptr<files::Dir>> dir = files::Open(folder, {});
  ASSERT_TRUE(dir.ok()) << dir.error().Text();
  const std::string left = files::PartName("00112233445566778899aabbccddeeff");
  ASSERT_TRUE(files::testing::writeFile(folder + "/" + left, "half a download", 0600));
  ASSERT_TRUE(files::testing::writeFile(folder + "/report.pdf", "kept"));

  auto in = std::make_shared<testing::FeedReader>();
  auto err = std::make_shared<testing::RecordingWriter>();
  Options o;
  o.Key = "test-key-0123456789";
  o.Tier = "full";
  o.In = in;
  o.Out = std::make_shared<testing::RecordingWriter>();
  o.Log = err;
  o.Endpoint = std::make_shared<qm::testing::FuncEndpoint>([] { return 1; });
  o.Files = *dir;
  o.ShutdownDeadline = 2s;
  // Later than the transfer limit and its margin after the file was written.
  o.Now = [] { return std::chrono::system_clock::now() + 1h; };
  in->Close();
  Loop loop;
  EXPECT_EQ(loop.Run(Serve(Context::Background(), o)), 0);
  EXPECT_EQ(files::testing::listNames(folder), std::vector<std::string>{"report.pdf"});
  EXPECT_NE(err->Text().find("quorbit-mcp: files folder: part files left by an earlier run removed: 1\n"),
            std::string::npos)
      << err->Text();
}

}  // namespace
}  // namespace qm::serve
