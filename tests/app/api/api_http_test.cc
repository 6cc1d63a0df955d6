/*
 * Checks how the API server answers HTTP requests for files: the status, body and caching headers
 * that come back, and the paths it refuses. The fixture fills the harness's folder before each
 * test and has the protocol class rescan it; the tests then send requests to the harness's port
 * and look at the raw answer. A plain file and its .gz partner hold different texts, so the body
 * alone tells which of the two was served. The resource path is set through a static method, so
 * each fixture test points it at its own folder again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/api/api_test_client.h"
#include "app/api/websocket_http_protocol.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using brevanto_test::ApiServerHarness;
using brevanto_test::HttpAnswer;
using brevanto_test::HttpRequest;
using brevanto_test::LogCollector;
using brevanto_test::WriteFileText;

namespace fs = std::filesystem;

// A server whose resource folder holds a small user interface, with a secret file in a
// folder beside it that must never be served.
class HttpServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string ui = harness_.dir().path();
    // A failed ASSERT ends SetUp and gtest then skips the test body, so no test runs against a
    // half-filled folder.
    ASSERT_TRUE(WriteFileText(ui + "/index.html", "<html>plain</html>"));
    ASSERT_TRUE(WriteFileText(ui + "/index.html.gz", "gzipped index"));
    ASSERT_TRUE(WriteFileText(ui + "/app.js", "plain js"));
    ASSERT_TRUE(WriteFileText(ui + "/app.js.gz", "gzipped js"));
    ASSERT_TRUE(WriteFileText(ui + "/style.css", "body{}"));
    // There is no plain file called data, so this one can only be reached under its own name.
    ASSERT_TRUE(WriteFileText(ui + "/data.gz", "gzip data"));
    ASSERT_TRUE(WriteFileText(ui + "/README", "no extension"));
    fs::create_directory(ui + "/sub");
    ASSERT_TRUE(WriteFileText(ui + "/sub/page.html", "sub page"));
    ASSERT_TRUE(WriteFileText(outside_.path() + "/secret.txt", "SECRET"));
    fs::create_symlink(outside_.path() + "/secret.txt", ui + "/evil.txt");
    fs::create_symlink(ui + "/style.css", ui + "/alias.css");
    // Rescan now that the files exist, and wait for the scan.
    WebsocketHTTPProtocol::setResourcePath(ui);
    WebsocketHTTPProtocol::cleanupResourceScanner();
  }

  // Puts a loopback Host with the harness's port in front of the caller's headers, because the
  // server answers 403 to other hosts while protection is on. Tests of that check call HttpRequest
  // directly to send a Host of their own.
  HttpAnswer Get(const std::string& path, std::vector<std::string> headers = {}) {
    headers.insert(headers.begin(), "Host: 127.0.0.1:" + std::to_string(harness_.port()));
    return HttpRequest(harness_.port(), path, headers);
  }

  // A plain, case-sensitive substring search in the raw header text. A needle with a line end
  // between two headers therefore also pins their order and that nothing stands between them.
  static bool HasHeader(const HttpAnswer& answer, const std::string& header) {
    return answer.headers.find(header) != std::string::npos;
  }

  ApiServerHarness harness_;
  brevanto_test::TempDir outside_;
};

// Only the text after the last dot counts: a.min.css is CSS and x.tar.gz is gzip. A missing or
// empty extension yields null, and so does JS in capitals.
TEST(MimeTypeTest, ByLastExtensionCaseSensitive) {
  struct Case {
    const char* path;
    const char* mime;
  };
  for (const Case& c : std::vector<Case>{
           {"/ui/app.js", "application/javascript"},
           {"a.min.css", "text/css"},
           {"x.woff2", "font/woff2"},
           {"x.map", "application/json"},
           {"x.tar.gz", "application/gzip"},
           {"x.mp3", "audio/mpeg"},
           {"x.JS", nullptr},
           {"README", nullptr},
           {"x.", nullptr},
       }) {
    const char* mime = get_mimetype(c.path);
    // Null is turned into a word first, because a std::string cannot be built from a null pointer
    // and comparing the two char pointers would compare addresses.
    EXPECT_EQ(mime ? std::string(mime) : "<none>", c.mime ? std::string(c.mime) : "<none>") << c.path;
  }
}

TEST_F(HttpServingTest, EntryPageIsServedCompressedWhenAcceptedAndNeverCached) {
  for (const char* path : {"/", "/index.html"}) {
    const HttpAnswer gzipped = Get(path, {"Accept-Encoding: gzip, deflate"});
    EXPECT_EQ(gzipped.status, 200) << path;
    EXPECT_EQ(gzipped.body, "gzipped index") << path;
    EXPECT_TRUE(HasHeader(gzipped, "Cache-Control: no-cache\r\nContent-Encoding: gzip\r\n")) << gzipped.headers;
    EXPECT_TRUE(HasHeader(gzipped, "text/html")) << gzipped.headers;

    // Without Accept-Encoding the same path must give the uncompressed file and still carry the
    // no-cache header.
    const HttpAnswer plain = Get(path);
    EXPECT_EQ(plain.status, 200) << path;
    EXPECT_EQ(plain.body, "<html>plain</html>") << path;
    EXPECT_TRUE(HasHeader(plain, "Cache-Control: no-cache\r\n")) << plain.headers;
    EXPECT_FALSE(HasHeader(plain, "Content-Encoding")) << plain.headers;
  }
}

TEST_F(HttpServingTest, OtherFilesAreCachedForAYear) {
  const HttpAnswer js = Get("/app.js", {"Accept-Encoding: gzip"});
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "gzipped js");
  // 31536000 seconds are 365 days of 86400 seconds.
  EXPECT_TRUE(HasHeader(js, "Cache-Control: public, max-age=31536000, immutable\r\nContent-Encoding: gzip\r\n"))
      << js.headers;
  EXPECT_TRUE(HasHeader(js, "application/javascript")) << js.headers;

  // style.css has no .gz partner, so a client that accepts gzip must get the plain body without a
  // Content-Encoding header.
  const HttpAnswer css = Get("/style.css", {"Accept-Encoding: gzip"});
  EXPECT_EQ(css.body, "body{}") << "no compressed variant";
  EXPECT_TRUE(HasHeader(css, "Cache-Control: public, max-age=31536000, immutable\r\n")) << css.headers;
  EXPECT_FALSE(HasHeader(css, "Content-Encoding")) << css.headers;

  const HttpAnswer sub = Get("/sub/page.html");
  EXPECT_EQ(sub.body, "sub page");
}

TEST_F(HttpServingTest, CompressedFilesAreServedAsThemselvesOnRequest) {
  const HttpAnswer data = Get("/data.gz");
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(data.body, "gzip data");
  EXPECT_TRUE(HasHeader(data, "application/gzip")) << data.headers;
}

TEST_F(HttpServingTest, ErrorAnswers) {
  LogCollector logs;
  // README exists but has no known type, while missing.css has a known type but no file, so the
  // two cases must give different statuses.
  EXPECT_EQ(Get("/README").status, 415);
  EXPECT_TRUE(logs.Contains("Unknown mimetype for " + harness_.dir().path() + "/README"));
  EXPECT_EQ(Get("/missing.css").status, 404);
  EXPECT_TRUE(logs.Contains("File not found: " + harness_.dir().path() + "/missing.css"));
  EXPECT_EQ(Get("/RPC2").status, 403);
  harness_.server().setApiProtection(false);
  EXPECT_EQ(Get("/RPC2").status, 403) << "whatever the protection";
}

TEST_F(HttpServingTest, HostMustBeTheLoopbackUnderProtection) {
  const std::string foreign = "Host: 192.168.1.5:" + std::to_string(harness_.port());
  EXPECT_EQ(HttpRequest(harness_.port(), "/style.css", {foreign}).status, 403);
  // This host begins with the loopback address, so a check that compared only the start of the
  // name would let it through.
  const std::string rebound = "Host: 127.0.0.1.evil.example:" + std::to_string(harness_.port());
  EXPECT_EQ(HttpRequest(harness_.port(), "/style.css", {rebound}).status, 403);
  harness_.server().setApiProtection(false);
  // The Host that was refused above now gets the file, which shows that the 403 came from the Host
  // check and not from the path.
  const HttpAnswer served = HttpRequest(harness_.port(), "/style.css", {foreign});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "body{}");
}

TEST_F(HttpServingTest, PostGetsNoFileButAnOkAfterItsBody) {
  const HttpAnswer answer = HttpRequest(harness_.port(), "/index.html",
                                        {"Host: 127.0.0.1:" + std::to_string(harness_.port())}, "POST", "a=1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.find("plain"), std::string::npos);
}

TEST_F(HttpServingTest, FilesAddedAfterTheScanAreServedTheSameWay) {
  const std::string ui = harness_.dir().path();
  ASSERT_TRUE(WriteFileText(ui + "/late.js", "late plain"));
  ASSERT_TRUE(WriteFileText(ui + "/late.js.gz", "late gzipped"));
  // The scan in SetUp ran before these files were written and no other is started, so the file and
  // its .gz partner both have to be found at request time.
  const HttpAnswer gzipped = Get("/late.js", {"Accept-Encoding: gzip"});
  EXPECT_EQ(gzipped.body, "late gzipped");
  EXPECT_TRUE(HasHeader(gzipped, "Cache-Control: public, max-age=31536000, immutable\r\nContent-Encoding: gzip\r\n"));
  EXPECT_EQ(Get("/late.js").body, "late plain");
}

TEST_F(HttpServingTest, NothingOutsideTheResourceFolderIsServed) {
  // Only the folder's own name is kept, as the paths below climb out of the resource folder and
  // come down again. They point at the real file when both temporary folders share a parent, as
  // /tmp/a and /tmp/b would.
  const std::string outside = fs::path(outside_.path()).filename().string();
  const std::string ui = harness_.dir().path();
  // A link planted after the scan is checked when requested.
  fs::create_symlink(outside_.path() + "/secret.txt", ui + "/late_evil.txt");
  // The climb is written with plain dots, through the existing sub folder, and with dots and
  // slashes percent-encoded in either letter case. The last two paths use links instead.
  for (const std::string& path : std::vector<std::string>{
           "/../" + outside + "/secret.txt",
           "/sub/../../" + outside + "/secret.txt",
           "/%2e%2e/" + outside + "/secret.txt",
           "/%2E%2E%2F" + outside + "%2Fsecret.txt",
           "/sub/..%2f..%2f" + outside + "%2fsecret.txt",
           "/evil.txt",
           "/late_evil.txt",
       }) {
    const HttpAnswer answer = Get(path);
    EXPECT_TRUE(answer.status == 403 || answer.status == 404) << path << " gave " << answer.status;
    EXPECT_EQ(answer.body.find("SECRET"), std::string::npos) << path;
  }
  EXPECT_EQ(Get("/alias.css").body, "body{}") << "a link that stays inside the folder is served";
}

}  // namespace
}  // namespace brevanto
