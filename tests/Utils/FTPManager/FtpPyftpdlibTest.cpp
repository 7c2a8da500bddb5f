// The FTP client against a real FTP server: pyftpdlib on the test's own loopback address, with a
// user whose password holds ":" and a root folder of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "Utils/FTPManager/QZTFtpRequest.h"
#include "Utils/FTPManager/ftp_test_support.h"
#include "support/ftp/PyFtpd.h"

namespace pivra::ftp {
namespace {

using namespace std::chrono_literals;
using test::ftp::PyFtpd;
using testing::Outcome;
using testing::pattern;
using testing::ScratchFolder;
namespace fs = std::filesystem;

class PyftpdlibTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started()) << "pyftpdlib did not start"; }
  std::shared_ptr<QZTFtpRequest> client() {
    auto c = QZTFtpRequest::create();
    c->setFtpUser("sim");
    c->setFtpPassword("s3cr:et");
    return c;
  }
  std::string path(const std::string& rest) const {
    return server.address() + ":" + std::to_string(server.port()) + rest;
  }
  bool inCommands(const std::string& line) const {
    const auto c = server.commands();
    return std::find(c.begin(), c.end(), line) != c.end();
  }

  PyFtpd server;
  ScratchFolder folder;
};

TEST_F(PyftpdlibTest, UploadsWithAColonInThePasswordAndADoubleSlashDirectory) {
  fs::create_directories(server.root() / "inbox");
  auto c = client();
  Outcome o;
  const std::string bytes = pattern(3'000'000, 5);
  c->setLocalPath(folder.write("a", bytes).string());
  c->setServersPath(path("//inbox/report.pdf"));
  c->uploadProgressComplete(true, o.progress(), o.complete());
  ASSERT_TRUE(o.waitForCompletions(1));
  EXPECT_EQ(o.onlyCode(), 0);
  EXPECT_EQ(server.file("inbox/report.pdf"), bytes);
  EXPECT_TRUE(inCommands("CWD //inbox/"));
  EXPECT_TRUE(inCommands("SIZE report.pdf"));
  EXPECT_TRUE(inCommands("STOR report.pdf")) << "nothing to resume: stored";
  EXPECT_FLOAT_EQ(o.progressReports().back().second, 1.0f);
}

TEST_F(PyftpdlibTest, Utf8NamesAndDirectories) {
  const std::string dir = "\xE6\x96\x87\xE6\xA1\xA3";                     // 文档
  const std::string name = "\xE6\x8A\xA5\xE5\x91\x8A \xC3\xBC\xC3\xA9.pdf";  // 报告 üé.pdf
  fs::create_directories(server.root() / dir);
  auto c = client();
  Outcome o;
  c->setLocalPath(folder.write("u", "utf-8 bytes").string());
  // As the push builds it: escaped, then decoded by the client.
  c->setServersPath(path("/" + dir + "/" + name));
  c->uploadProgressComplete(false, o.progress(), o.complete());
  ASSERT_TRUE(o.waitForCompletions(1));
  EXPECT_EQ(o.onlyCode(), 0);
  EXPECT_EQ(server.file(fs::path(dir) / name), "utf-8 bytes");
}

TEST_F(PyftpdlibTest, AnUploadCutOffHalfwayIsResumed) {
  const std::string bytes = pattern(48 * 1024 * 1024, 9);
  const auto local = folder.write("big", bytes);
  auto c = client();
  Outcome first;
  std::atomic<bool> cut{false};
  first.setOnProgress([&](uint64_t, float fraction) {
    if (fraction >= 0.5f && !cut.exchange(true)) c->quit();
  });
  c->setLocalPath(local.string());
  c->setServersPath(path("/big.bin"));
  c->uploadProgressComplete(true, first.progress(), first.complete());
  // The server ends the session once it has read what came before the cut.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!inCommands("QUIT") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(inCommands("QUIT"));
  EXPECT_FALSE(first.waitForCompletions(1, 300ms)) << "the cut upload reports nothing";
  // What the server kept once it had stored what came (it says so when the data connection ends).
  while (server.transfers().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.transfers().size(), 1u) << "the server never ended the cut upload";
  std::error_code ec;
  const uint64_t partial = fs::file_size(server.root() / "big.bin", ec);
  ASSERT_FALSE(ec);
  // (whole or not: a closed data connection is the end of a STOR's file to the server)
  EXPECT_TRUE(server.transfers()[0].ends_with(" big.bin " + std::to_string(partial))) << server.transfers()[0];
  ASSERT_GT(partial, 0u);
  ASSERT_LT(partial, bytes.size());
  EXPECT_EQ(server.file("big.bin"), bytes.substr(0, partial)) << "the server holds a true beginning";

  Outcome second;
  c->uploadProgressComplete(true, second.progress(), second.complete());
  ASSERT_TRUE(second.waitForCompletions(1, 60s));
  EXPECT_EQ(second.onlyCode(), 0);
  EXPECT_TRUE(inCommands("APPE big.bin"));
  ASSERT_FALSE(second.progressReports().empty());
  EXPECT_GE(second.progressReports().front().first, partial) << "only the rest was sent";
  const auto got = server.file("big.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), bytes.size());
  EXPECT_TRUE(*got == bytes);
}

TEST_F(PyftpdlibTest, AWrongPasswordIsRefused) {
  auto c = client();
  c->setFtpPassword("s3cr");
  Outcome o;
  c->setLocalPath(folder.write("w", "x").string());
  c->setServersPath(path("/w.bin"));
  c->uploadProgressComplete(false, o.progress(), o.complete());
  ASSERT_TRUE(o.waitForCompletions(1));
  EXPECT_EQ(o.onlyCode(), 530);
  EXPECT_FALSE(server.file("w.bin"));
}

}  // namespace
}  // namespace pivra::ftp
