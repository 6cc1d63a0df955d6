#include "rtc_base/pathname.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtc {
namespace {

TEST(PathnameTest, SplitsTextIntoFolderBaseNameAndExtension) {
  struct Case {
    std::string text, folder, basename, extension, full;
  };
  for (const Case& c : std::vector<Case>{
           {"/a/b/c.txt", "/a/b/", "c", ".txt", "/a/b/c.txt"},
           {"c.tar.gz", "", "c.tar", ".gz", "c.tar.gz"},
           {"/home/u/.profile", "/home/u/", ".profile", "", "/home/u/.profile"},
           {"dir\\name.log", "dir\\", "name", ".log", "dir\\name.log"},
           {"/tmp/x/", "/tmp/x/", "", "", "/tmp/x/"},
           {"noext", "", "noext", "", "noext"},
           {"", "", "", "", "./"},
       }) {
    Pathname path(c.text);
    EXPECT_EQ(path.folder(), c.folder) << c.text;
    EXPECT_EQ(path.basename(), c.basename) << c.text;
    EXPECT_EQ(path.extension(), c.extension) << c.text;
    EXPECT_EQ(path.pathname(), c.full) << c.text;
  }
}

TEST(PathnameTest, JoinsFolderAndFileName) {
  EXPECT_EQ(Pathname("/tmp", "a.txt").pathname(), "/tmp/a.txt");
  EXPECT_EQ(Pathname("/tmp/", "a.txt").pathname(), "/tmp/a.txt");
  EXPECT_EQ(Pathname("", "a.txt").pathname(), "a.txt");
  EXPECT_EQ(Pathname("/var/log", "").pathname(), "/var/log/");
  // The folder form takes the other path's whole text as its folder.
  EXPECT_EQ(Pathname(Pathname("/var/log"), "x.log").pathname(), "/var/log/x.log");
  EXPECT_EQ(Pathname(Pathname(), "x.log").pathname(), "./x.log");
}

TEST(PathnameTest, FolderEditing) {
  Pathname path;
  EXPECT_EQ(path.pathname(), "./");
  path.SetFolder("/tmp");
  EXPECT_EQ(path.folder(), "/tmp/");
  path.AppendFolder("x");
  EXPECT_EQ(path.folder(), "/tmp/x/");
  path.SetFolder("");
  EXPECT_EQ(path.folder(), "");
}

TEST(PathnameTest, ParentFolder) {
  struct Case {
    std::string folder, parent;
  };
  for (const Case& c : std::vector<Case>{
           {"/a/b/", "/a/"}, {"a/", ""}, {"/", ""}, {"/a/", "/"}, {"", ""}, {"a\\b\\", "a\\"}}) {
    Pathname path(c.folder, "f");
    EXPECT_EQ(path.parent_folder(), c.parent) << c.folder;
  }
}

TEST(PathnameTest, RejectsNamePartsWithDelimitersOrInnerDots) {
  Pathname path("/a/b.c");
  EXPECT_TRUE(path.SetExtension("txt"));
  EXPECT_EQ(path.extension(), ".txt");
  EXPECT_TRUE(path.SetExtension(".md"));
  EXPECT_EQ(path.extension(), ".md");
  for (const char* bad : {"a.b", ".t.x", "a/b", "a\\b"}) {
    EXPECT_FALSE(path.SetExtension(bad)) << bad;
    EXPECT_EQ(path.extension(), ".md") << bad;
  }
  EXPECT_FALSE(path.SetBasename("a/b"));
  EXPECT_EQ(path.basename(), "b");
  EXPECT_FALSE(path.SetFilename("x.y/z"));
  EXPECT_EQ(path.filename(), "b.md");
  EXPECT_TRUE(path.SetExtension(""));
  EXPECT_EQ(path.pathname(), "/a/b");
}

}  // namespace
}  // namespace rtc
