/*
 * Exercises the zip writer, the unpacker and the Base64 helpers on real files in temporary
 * folders. Archives made by WriteZipArchive() must come back unchanged, while hand-made ones from
 * MakeZip() carry names, file types and sizes that the unpacker has to refuse. In the table of bad
 * archives a refusal means a false return, an error text and a target folder that does not exist
 * afterwards.
 */
#include "PacketTunnel/zip_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "PacketTunnel/utilities.h"
#include "PacketTunnel/zip_test_archive.h"
#include "support/temp_dir.h"

namespace {

using brevanto::UnpackZipArchive;
using brevanto::UnzipLimits;
using brevanto_test::HandMadeEntry;
using brevanto_test::MakeZip;
using brevanto_test::ReadFileText;
using brevanto_test::TempDir;

TEST(ZipArchiveTest, WrittenArchiveUnpacksToTheSameFilesAndSkipsLinks) {
  TempDir dir;
  brevanto_test::WriteFileText(dir.File("a.txt"), "alpha");
  brevanto_test::WriteFileText(dir.File("b.log"), std::string(100000, 'b'));
  std::filesystem::create_symlink(dir.File("a.txt"), dir.File("link"));
  std::string error;
  // A link and a missing source do not fail the call, they are left out. b.log is stored under
  // deep/, so unpacking also has to create a subfolder.
  ASSERT_TRUE(brevanto::WriteZipArchive(dir.File("out.zip"),
                                        {{dir.File("a.txt"), "a.txt"},
                                         {dir.File("b.log"), "deep/b.log"},
                                         {dir.File("link"), "link"},
                                         {dir.File("missing"), "missing"}},
                                        &error))
      << error;
  ASSERT_TRUE(UnpackZipArchive(dir.File("out.zip"), dir.File("unpacked"), UnzipLimits(), &error)) << error;
  EXPECT_EQ(ReadFileText(dir.File("unpacked/a.txt")), "alpha");
  EXPECT_EQ(ReadFileText(dir.File("unpacked/deep/b.log")), std::string(100000, 'b'));
  EXPECT_FALSE(std::filesystem::exists(dir.File("unpacked/link")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("unpacked/missing")));
  // No temporary archive is left beside it.
  size_t files = 0;
  // is_regular_file() follows links, so without the second test the link to a.txt would be counted
  // as a fourth file.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file() && !entry.is_symlink();
  EXPECT_EQ(files, 3u);  // a.txt, b.log, out.zip
}

TEST(ZipArchiveTest, BadArchivesAreRefusedWholeAndWriteNothing) {
  // The table goes just past each limit: four entries against 3, 1001 bytes against 1000, and 4 +
  // 800 + 800 = 1604 bytes against 1500, where the single sizes and the count of three are still
  // allowed.
  UnzipLimits small;
  small.maxEntries = 3;
  small.maxEntryBytes = 1000;
  small.maxTotalBytes = 1500;
  // Leads every case, so an unpacker that wrote entries before checking them all would leave a
  // good.txt behind.
  const HandMadeEntry good{"good.txt", "fine"};
  struct Case {
    const char* what;
    std::vector<HandMadeEntry> entries;
  };
  const std::vector<Case> cases = {
      {"traversal", {good, {"../escaped.txt", "x"}}},
      {"traversal inside", {good, {"sub/../../escaped.txt", "x"}}},
      {"absolute", {good, {"/tmp/escaped.txt", "x"}}},
      {"backslash", {good, {"..\\escaped.txt", "x"}}},
      {"link", {good, {"escaped.txt", "/etc/passwd", S_IFLNK | 0777}}},
      {"device", {good, {"dev", "", S_IFCHR | 0600}}},
      {"fifo", {good, {"pipe", "", S_IFIFO | 0600}}},
      {"too many", {good, {"2", "x"}, {"3", "x"}, {"4", "x"}}},
      {"entry too large", {good, {"big", std::string(1001, 'x')}}},
      {"total too large", {good, {"one", std::string(800, 'x')}, {"two", std::string(800, 'x')}}},
      {"duplicate name", {good, {"good.txt", "again"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(MakeZip(dir.File("bad.zip"), c.entries));
    // Unpacking one level down puts ../escaped.txt at box/escaped.txt, still inside the temporary
    // folder, where the test can look for it.
    const std::string target = dir.File("box/inner");
    ASSERT_EQ(mkdir(dir.File("box").c_str(), 0700), 0);
    std::string error;
    EXPECT_FALSE(UnpackZipArchive(dir.File("bad.zip"), target, small, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(dir.File("escaped.txt")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("box/escaped.txt")));
    EXPECT_FALSE(std::filesystem::exists("/tmp/escaped.txt"));
  }
}

TEST(ZipArchiveTest, RefusesAnExistingFolderAndNonArchives) {
  TempDir dir;
  ASSERT_TRUE(MakeZip(dir.File("ok.zip"), {{"a", "b"}}));
  brevanto_test::WriteFileText(dir.File("text.zip"), "not an archive");
  std::string error;
  // The archive is valid here, so the existing target folder alone is the reason to refuse.
  EXPECT_FALSE(UnpackZipArchive(dir.File("ok.zip"), dir.path(), UnzipLimits(), &error));
  EXPECT_FALSE(UnpackZipArchive(dir.File("text.zip"), dir.File("out"), UnzipLimits(), &error));
  EXPECT_FALSE(std::filesystem::exists(dir.File("out")));
}

TEST(ZipArchiveTest, Base64RoundTripsAndRefusesMalformedText) {
  // Lengths 0 to 4 cover padded and unpadded endings. The last value starts with a zero byte and
  // so needs its length given.
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                   std::string("foob"), std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(brevanto::Base64Decode(brevanto::Base64Encode(bytes)), bytes);
  }
  EXPECT_EQ(brevanto::Base64Encode("foob"), "Zm9vYg==");
  // Decoding is strict: a wrong length, short padding, a line break, padding in the middle or a
  // foreign character gives no value, not a partial one.
  for (const char* bad : {"Zm9", "Zm9vYg=", "Zm9v\nYg==", "Zm=v", "****", "Zg=a"}) {
    EXPECT_FALSE(brevanto::Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
