/*
 * Checks file and folder operations of UnixFilesystem, and folder walks with DirectoryIterator, on
 * real files in a temporary folder. A path names a folder only when it ends in a slash, and
 * several tests depend on that difference. Where the result alone does not show how the work was
 * done, a log sink collects messages, and the tests count them or check their order. Failure cases
 * also check that nothing was created, changed or emptied on the way.
 */
#include "rtc_base/unix_filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "rtc_base/directory_iterator.h"
#include "rtc_base/logging.h"
#include "support/temp_dir.h"

namespace rtc {
namespace {

using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using brevanto_test::WriteFileText;

// Receives log messages from construction to destruction. The logger holds a plain pointer to it,
// so the destructor has to unregister it before the object goes away.
class CollectingSink : public LogSink {
 public:
  CollectingSink() { LogMessage::AddLogToStream(this, LS_VERBOSE); }
  ~CollectingSink() override { LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override { lines.push_back(message); }
  // Counts lines that contain the text, not occurrences; a line with the text twice counts once.
  int Count(const std::string& text) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }
  std::vector<std::string> lines;
};

// stat follows links, so a dangling link counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class UnixFilesystemTest : public ::testing::Test {
 protected:
  // Shared by the whole process and not owned by the fixture, so it is never deleted here.
  UnixFilesystem* fs_ = Filesystem::GetFilesystem();
  TempDir dir_;
};

TEST_F(UnixFilesystemTest, OneInstanceForTheProcess) {
  EXPECT_EQ(Filesystem::GetFilesystem(), fs_);
}

TEST_F(UnixFilesystemTest, CreateFolderMakesMissingParentsFirst) {
  CollectingSink log;
  const std::string x = dir_.File("x") + "/";
  const std::string y = x + "y/";
  // Two levels are missing. Mode 0700 has no group or other bits for a usual umask to strip, so
  // the mode can be compared exactly below.
  ASSERT_TRUE(fs_->CreateFolder(Pathname(y), 0700));
  EXPECT_TRUE(fs_->IsFolder(Pathname(x)));
  EXPECT_TRUE(fs_->IsFolder(Pathname(y)));
  // Must stop the test on failure, since the next checks index the first two lines.
  ASSERT_EQ(log.Count("Creating folder: "), 2);
  EXPECT_NE(log.lines[0].find("Creating folder: " + x), std::string::npos);
  // This check settles the order: the path of x is a prefix of the path of y, so the check on the
  // first line would accept either folder.
  EXPECT_NE(log.lines[1].find("Creating folder: " + y), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(y.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Existing folders count as success and create nothing.
  EXPECT_TRUE(fs_->CreateFolder(Pathname(y)));
  EXPECT_EQ(log.Count("Creating folder: "), 2);
}

TEST_F(UnixFilesystemTest, CreateFolderRefusesPathsWithoutFinalSlashAndFiles) {
  // Without the final slash, y is taken for a file name. The call must fail before it creates even
  // the parent x.
  EXPECT_FALSE(fs_->CreateFolder(Pathname(dir_.File("x") + "/y")));
  EXPECT_FALSE(Exists(dir_.File("x")));
  ASSERT_TRUE(WriteFileText(dir_.File("file"), "data"));
  EXPECT_FALSE(fs_->CreateFolder(Pathname(dir_.File("file") + "/")));
  // A file in the way of a parent stops the whole creation.
  EXPECT_FALSE(fs_->CreateFolder(Pathname(dir_.File("file") + "/sub/")));
}

TEST_F(UnixFilesystemTest, FileQueries) {
  ASSERT_TRUE(WriteFileText(dir_.File("a.txt"), "12345"));
  ASSERT_EQ(symlink("missing", dir_.File("dangling").c_str()), 0);
  EXPECT_TRUE(fs_->IsFile(Pathname(dir_.File("a.txt"))));
  EXPECT_FALSE(fs_->IsFolder(Pathname(dir_.File("a.txt"))));
  EXPECT_TRUE(fs_->IsFolder(Pathname(dir_.path() + "/")));
  EXPECT_FALSE(fs_->IsFile(Pathname(dir_.path() + "/")));
  EXPECT_FALSE(fs_->IsFile(Pathname(dir_.File("missing"))));
  // The link itself exists, but the query follows it and finds nothing.
  EXPECT_FALSE(fs_->IsFile(Pathname(dir_.File("dangling"))));

  // A value no result here can match: success must overwrite it with 5, and failure must leave it
  // alone.
  size_t size = 99;
  EXPECT_TRUE(fs_->GetFileSize(Pathname(dir_.File("a.txt")), &size));
  EXPECT_EQ(size, 5u);
  size = 99;
  EXPECT_FALSE(fs_->GetFileSize(Pathname(dir_.File("missing")), &size));
  EXPECT_EQ(size, 99u);
}

TEST_F(UnixFilesystemTest, DeleteRemovesFilesOnly) {
  CollectingSink log;
  ASSERT_TRUE(WriteFileText(dir_.File("a.txt"), "x"));
  EXPECT_TRUE(fs_->DeleteFile(Pathname(dir_.File("a.txt"))));
  EXPECT_FALSE(Exists(dir_.File("a.txt")));
  EXPECT_EQ(log.Count("Deleting file:" + dir_.File("a.txt")), 1);

  ASSERT_EQ(mkdir(dir_.File("sub").c_str(), 0700), 0);
  // The folder is empty, so it is refused for being a folder and not for its contents.
  EXPECT_FALSE(fs_->DeleteFile(Pathname(dir_.File("sub"))));
  EXPECT_TRUE(Exists(dir_.File("sub")));
  EXPECT_FALSE(fs_->DeleteFile(Pathname(dir_.File("missing"))));
}

TEST_F(UnixFilesystemTest, MoveRenamesAFile) {
  ASSERT_TRUE(WriteFileText(dir_.File("a.txt"), "content"));
  EXPECT_TRUE(fs_->MoveFile(Pathname(dir_.File("a.txt")), Pathname(dir_.File("b.txt"))));
  EXPECT_FALSE(Exists(dir_.File("a.txt")));
  EXPECT_EQ(ReadFileText(dir_.File("b.txt")), "content");
  // A failed move must not leave an empty target behind.
  EXPECT_FALSE(fs_->MoveFile(Pathname(dir_.File("missing")), Pathname(dir_.File("c.txt"))));
  EXPECT_FALSE(Exists(dir_.File("c.txt")));
}

TEST_F(UnixFilesystemTest, CopyDuplicatesBytesAndPermissions) {
  std::string content(200 * 1024, '\0');
  // Multiplying by 7 runs through all 256 byte values before repeating, zero and newline included,
  // so text handling or a stop at a zero byte would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(WriteFileText(dir_.File("src.bin"), content));
  ASSERT_EQ(chmod(dir_.File("src.bin").c_str(), 0600), 0);
  // The old target is 100 KiB longer than the source. Unless the copy truncates it, the old tail
  // would remain after the new bytes.
  ASSERT_TRUE(WriteFileText(dir_.File("dst.bin"), std::string(300 * 1024, 'x')));

  EXPECT_TRUE(fs_->CopyFile(Pathname(dir_.File("src.bin")), Pathname(dir_.File("dst.bin"))));
  EXPECT_EQ(ReadFileText(dir_.File("dst.bin")), content);
  EXPECT_TRUE(fs_->CopyFile(Pathname(dir_.File("src.bin")), Pathname(dir_.File("new.bin"))));
  struct stat st;
  ASSERT_EQ(stat(dir_.File("new.bin").c_str(), &st), 0);
  // The target did not exist before, so its mode shows what the copy took from the source.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A copy is a new file of whoever copies it: it must not inherit set-user-id or
  // set-group-id rights.
  ASSERT_EQ(chmod(dir_.File("src.bin").c_str(), 06755), 0);
  EXPECT_TRUE(fs_->CopyFile(Pathname(dir_.File("src.bin")), Pathname(dir_.File("setid.bin"))));
  ASSERT_EQ(stat(dir_.File("setid.bin").c_str(), &st), 0);
  // The mask is 07777 here, not 0777, so that leftover set-id bits would show: 06755 has to become
  // 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UnixFilesystemTest, CopyReportsFailures) {
  ASSERT_TRUE(WriteFileText(dir_.File("src.txt"), "keep me"));
  EXPECT_FALSE(fs_->CopyFile(Pathname(dir_.File("missing")), Pathname(dir_.File("out.txt"))));
  // The output folder does not exist, so nothing can be written.
  EXPECT_FALSE(fs_->CopyFile(Pathname(dir_.File("src.txt")), Pathname(dir_.File("no/out.txt"))));
  // A full device: every write fails.
  if (Exists("/dev/full")) {
    EXPECT_FALSE(fs_->CopyFile(Pathname(dir_.File("src.txt")), Pathname("/dev/full")));
  }
  // Copying a file onto itself must not empty it, also through a second name.
  EXPECT_FALSE(fs_->CopyFile(Pathname(dir_.File("src.txt")), Pathname(dir_.File("src.txt"))));
  // A hard link gives one file two names, so comparing paths cannot detect it. Opening the target
  // with truncation would empty the source before a byte is read.
  ASSERT_EQ(link(dir_.File("src.txt").c_str(), dir_.File("alias.txt").c_str()), 0);
  EXPECT_FALSE(fs_->CopyFile(Pathname(dir_.File("src.txt")), Pathname(dir_.File("alias.txt"))));
  EXPECT_EQ(ReadFileText(dir_.File("src.txt")), "keep me");
}

// Collects names in a set because a folder lists its entries in no fixed order. A successful
// Iterate already stands on the first entry, so the loop reads before it calls Next. If Iterate
// fails, the result is empty.
std::set<std::string> Walk(const Pathname& path, std::set<std::string>* folders = nullptr) {
  std::set<std::string> names;
  DirectoryIterator it;
  if (!it.Iterate(path)) return names;
  do {
    names.insert(it.Name());
    if (folders && it.IsDirectory()) folders->insert(it.Name());
  } while (it.Next());
  return names;
}

TEST_F(UnixFilesystemTest, WalkListsEveryEntryAndSkipsDanglingLinks) {
  ASSERT_TRUE(WriteFileText(dir_.File("a.txt"), "a"));
  ASSERT_TRUE(WriteFileText(dir_.File("z.txt"), "z"));
  ASSERT_EQ(mkdir(dir_.File("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("missing", dir_.File("dangling").c_str()), 0);
  // This link resolves, so it is listed, unlike the dangling one; it leads to a file, so it must
  // not count as a folder.
  ASSERT_EQ(symlink("a.txt", dir_.File("link").c_str()), 0);

  std::set<std::string> folders;
  EXPECT_EQ(Walk(Pathname(dir_.path() + "/"), &folders),
            (std::set<std::string>{".", "..", "a.txt", "z.txt", "sub", "link"}));
  EXPECT_EQ(folders, (std::set<std::string>{".", "..", "sub"}));
  // The folder is given here with an empty file name instead of a final slash, and must produce
  // the same six entries.
  EXPECT_EQ(Walk(Pathname(dir_.path(), "")).size(), 6u);
}

TEST_F(UnixFilesystemTest, WalkNeedsAFolderPathEndingInADelimiter) {
  ASSERT_TRUE(WriteFileText(dir_.File("a.txt"), "a"));
  DirectoryIterator it;
  // Without the final slash the last part counts as a file name, so there is no folder to walk,
  // although one exists at that path.
  EXPECT_FALSE(it.Iterate(Pathname(dir_.path())));
  // Next must be harmless on an iterator that has not started.
  EXPECT_FALSE(it.Next());
  EXPECT_FALSE(it.Iterate(Pathname(dir_.File("missing") + "/")));
  // After a failed start the iterator stands on no entry, and its queries answer false and empty.
  EXPECT_FALSE(it.IsDirectory());
  EXPECT_EQ(it.Name(), "");
  // The same iterator can start again on a good folder.
  EXPECT_TRUE(it.Iterate(Pathname(dir_.path() + "/")));
}

}  // namespace
}  // namespace rtc
