// The whole road in the application's own event loop, under an X server of its own: the query
// against our HTTPS peer, the new-version card over the home window, the click on its update
// button, "下载中  0%" then one-decimal percents, the quit, and the opening of the checked file
// only after TEARDOWN at termination; a file with a bad signature is named in an alert and
// never opened.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/child_process.h"
#include "support/https/HttpsTestServer.h"
#include "update/signing.h"

using namespace pivra;
using namespace std::chrono_literals;

namespace {

class UpdateAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(key.ok());
    std::string tmpl = (std::filesystem::temp_directory_path() / "pivra-update-app-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    std::ofstream(dir / "key.pem") << key.publicKeyPem();
    std::filesystem::create_directories(ARTIFACT_DIR);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::vector<std::string> run(const std::string& fileName, bool goodSignature) {
    std::string body(400 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31);
    server.addFile(fileName, body);
    server.addFile(fileName + ".sig", key.sign(goodSignature ? body : body.substr(1)));
    server.setOtaReply(nlohmann::json{{"list", {{{"versionName", "99.0"},
                                                 {"downUrl", server.url("/files/" + fileName + "?chunk=16384&pause=25&gate=go")},
                                                 {"describe", "Faster casting_Fixes"}}}}}
                           .dump());
    test::ChildProcess app({UPDATE_QUIT_HELPER, server.base(), server.caFile().string(), (dir / "key.pem").string(), ARTIFACT_DIR},
                           {"QT_QPA_PLATFORM=xcb", "LANGUAGE=zh_CN", "LANG=zh_CN.UTF-8", "XDG_CONFIG_HOME=" + (dir / "config").string(),
                            "XDG_CACHE_HOME=" + (dir / "cache").string(), "XDG_STATE_HOME=" + (dir / "state").string()});
    std::vector<std::string> lines;
    // The body waits until the card has shown its first label, so that label is seen whatever
    // the machine's load.
    while (auto line = app.readLine(30s)) {
      lines.push_back(*line);
      if (line->rfind("label ", 0) == 0) std::ofstream(server.root() / "go").flush();
    }
    status = app.stop();
    return lines;
  }
  std::filesystem::path downloaded(const std::string& name) const { return dir / "cache" / "Download" / name; }

  test::HttpsTestServer server;
  test::SigningKey key;
  std::filesystem::path dir;
  int status = -1;
};

TEST_F(UpdateAppTest, TheDownloadQuitsAndTheCheckedFileOpensAfterTeardown) {
  const auto lines = run("PivraCast-99.0.deb", true);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  SCOPED_TRACE(all);
  EXPECT_EQ(status, 0);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.front(), "card");
  // The progress label: the word and "0%" first, then one-decimal percents.
  std::vector<std::string> labels;
  for (const auto& l : lines)
    if (l.rfind("label ", 0) == 0) labels.push_back(l.substr(6));
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels[0], "下载中  0%");
  const std::regex percent("下载中  [0-9]{1,3}\\.[0-9]%");
  for (size_t i = 1; i < labels.size(); ++i) EXPECT_TRUE(std::regex_match(labels[i], percent)) << labels[i];
  // Termination: TEARDOWN first, then the opening, then the end.
  const auto drain = std::find(lines.begin(), lines.end(), "drain");
  const auto opened = std::find(lines.begin(), lines.end(), "opened " + downloaded("PivraCast-99.0.deb").string());
  ASSERT_NE(drain, lines.end());
  ASSERT_NE(opened, lines.end());
  EXPECT_LT(drain, opened);
  EXPECT_EQ(lines.back(), "exit");
  EXPECT_EQ(std::filesystem::file_size(downloaded("PivraCast-99.0.deb")), 400u * 1024);
}

TEST_F(UpdateAppTest, ABadSignatureIsToldAndNotOpened) {
  const auto lines = run("Bad-99.0.deb", false);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  SCOPED_TRACE(all);
  EXPECT_EQ(status, 0);
  const auto alert = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("alert ", 0) == 0; });
  ASSERT_NE(alert, lines.end());
  EXPECT_NE(alert->find(downloaded("Bad-99.0.deb").string()), std::string::npos);
  for (const auto& l : lines) EXPECT_NE(l.rfind("opened", 0), 0u) << l;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "drain"), lines.end());
  EXPECT_EQ(lines.back(), "exit");
  EXPECT_TRUE(std::filesystem::exists(downloaded("Bad-99.0.deb")));
}

}  // namespace
