// The pushed file's name and its copy in the push folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Utils/FTPManager/PushedFileCopy.h"
#include "Utils/FTPManager/ftp_test_support.h"

namespace pivra::ftp {
namespace {

using testing::readFile;
using testing::ScratchFolder;
namespace fs = std::filesystem;

// A forbidden character becomes one "_", so ": " gives "__", but a run of slashes gives a single
// one: "a//b/c" becomes "a_b_c". Valid UTF-8 stays, while a byte that is no part of a valid
// sequence is replaced by itself: the two bytes C0 AF give "__".
TEST(PushName, Cleaning) {
  struct Row {
    std::string name;
    std::string cleaned;
  };
  // The row with the NUL passes its length of 5, because a string built from the bare literal
  // would end at the NUL and never test it.
  const Row rows[] = {
      {"my file: notes?.pdf", "my_file__notes_.pdf"},
      {"a\"b*c?d>e<f:g.txt", "a_b_c_d_e_f_g.txt"},
      {"a//b/c", "a_b_c"},
      {"report.pdf", "report.pdf"},
      {"tab\there\nnew\rline.txt", "tab_here_new_line.txt"},
      {std::string("nul\0x", 5), "nul_x"},
      {"del\x7f.txt", "del_.txt"},
      {"\x01\x1f.txt", "__.txt"},
      {"\xE6\x96\x87\xE4\xBB\xB6 \xC3\xBC.pdf", "\xE6\x96\x87\xE4\xBB\xB6_\xC3\xBC.pdf"},
      {"latin1 \xE9t\xE9.pdf", "latin1__t_.pdf"},
      {"\xC0\xAF.pdf", "__.pdf"},          // an overlong "/"
      {"\xED\xA0\x80.pdf", "___.pdf"},     // an encoded surrogate
      {"100%.pdf", "100%.pdf"},
  };
  for (const auto& r : rows) EXPECT_EQ(cleanPushName(r.name), r.cleaned) << r.name;
}

// The name comes back uncleaned, with its ":" and "?", and a slash at the end of the path is
// ignored instead of giving an empty name.
TEST(PushName, LastPathComponent) {
  EXPECT_EQ(lastPathComponent("/home/a/my file: notes?.pdf"), "my file: notes?.pdf");
  EXPECT_EQ(lastPathComponent("a.pdf"), "a.pdf");
  EXPECT_EQ(lastPathComponent("/home/a/dir/"), "dir");
}

class PushedCopyTest : public ::testing::Test {
 protected:
  ScratchFolder scratch;
  // Neither "home" nor "tmp" exists at first, so a copy has to make both levels.
  fs::path folder() const { return scratch.dir() / "home" / "tmp"; }
};

TEST_F(PushedCopyTest, MakesTheFolderAndReplacesAnEarlierCopy) {
  const auto first = scratch.write("first.pdf", "the first file");
  const auto second = scratch.write("second.pdf", "the file picked now");
  int error = 0;
  auto a = copyForPush(first, folder(), "same.pdf", &error);
  ASSERT_TRUE(a) << error;
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // The mask drops the file type bits that stat() puts into the same field and leaves the
  // permissions: owner access alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(a->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto b = copyForPush(second, folder(), "same.pdf", &error);
  ASSERT_TRUE(b) << error;
  EXPECT_EQ(b->path, folder() / "same.pdf");
  EXPECT_EQ(readFile(b->path), "the file picked now") << "the picked file is pushed, not an old copy";
  EXPECT_EQ(b->size, 19u);
  // Both copies have the same target name, so the difference has to come from the picked files.
  EXPECT_NE(a->source, b->source);

  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(folder())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "same.pdf") << "no temporary file is left";
  }
  EXPECT_EQ(entries, 1u);
}

// Opening the existing name for writing would follow the link and overwrite the victim. The link
// itself has to be replaced by a regular file, and reading the bytes back through the name would
// not tell the two apart.
TEST_F(PushedCopyTest, NeverWritesThroughALinkUnderTheName) {
  const auto victim = scratch.write("victim.txt", "must stay");
  fs::create_directories(folder());
  fs::create_symlink(victim, folder() / "a.pdf");
  const auto picked = scratch.write("picked.pdf", "picked bytes");
  int error = 0;
  auto c = copyForPush(picked, folder(), "a.pdf", &error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(readFile(victim), "must stay");
  EXPECT_FALSE(fs::is_symlink(folder() / "a.pdf"));
  EXPECT_EQ(readFile(folder() / "a.pdf"), "picked bytes");
}

// Source and target are one file here, so a copy that emptied the target before reading the source
// would lose the bytes.
TEST_F(PushedCopyTest, PickingTheCopyItselfKeepsItsBytes) {
  const auto picked = scratch.write("x.pdf", "bytes of x");
  int error = 0;
  auto c = copyForPush(picked, folder(), "x.pdf", &error);
  ASSERT_TRUE(c);
  auto again = copyForPush(c->path, folder(), "x.pdf", &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(readFile(again->path), "bytes of x");
}

TEST_F(PushedCopyTest, Failures) {
  const auto picked = scratch.write("p.pdf", "p");
  struct Row {
    const char* name;
    fs::path source;
    std::string target;
    // The errno value expected through the out parameter.
    int error;
  };
  fs::create_directories(scratch.dir() / "a-dir");
  const Row rows[] = {
      {"missing source", scratch.dir() / "missing.pdf", "m.pdf", ENOENT},
      {"a folder as source", scratch.dir() / "a-dir", "d.pdf", EINVAL},
      {"empty name", picked, "", EINVAL},
      {"dot-dot", picked, "..", EINVAL},
      {"a slash in the name", picked, "a/b", EINVAL},
  };
  for (const auto& r : rows) {
    int error = 0;
    EXPECT_FALSE(copyForPush(r.source, folder(), r.target, &error)) << r.name;
    EXPECT_EQ(error, r.error) << r.name;
  }
  // The folder's place taken by a file.
  fs::create_directories(scratch.dir() / "home");
  // A file can take this name only while no directory has it, so this step counts on the failed
  // rows above not having made the push folder.
  scratch.write("home/tmp", "not a folder");
  int error = 0;
  EXPECT_FALSE(copyForPush(picked, folder(), "p.pdf", &error));
  EXPECT_EQ(error, ENOTDIR);
}

TEST_F(PushedCopyTest, TheSourceIdentityFollowsTheFile) {
  const auto picked = scratch.write("f.pdf", "version one");
  int error = 0;
  auto a = copyForPush(picked, folder(), "f.pdf", &error);
  auto b = copyForPush(picked, folder(), "f.pdf", &error);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->source, b->source) << "the same file, copied twice";
  // The new text is 19 bytes long instead of 11, so the change shows in the size even where two
  // writes fall on the same timestamp.
  scratch.write("f.pdf", "version two, longer");
  auto c = copyForPush(picked, folder(), "f.pdf", &error);
  ASSERT_TRUE(c);
  EXPECT_NE(a->source, c->source) << "the file changed";
}

}  // namespace
}  // namespace pivra::ftp
