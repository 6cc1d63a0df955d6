/*
 * Sends application messages through a PacketTunnelProvider into real Utilities that work on
 * temporary folders, and checks replies, relayed text, files and log lines. MessageRig joins the
 * two: recording callbacks stand in for the engine, the report sender and the daemon wipe, and
 * Send() turns the asynchronous reply into a string. Log collection runs on the Utilities' worker,
 * so tests go through runSerially before they look at its results. The wipe tests need no provider
 * and build a second Utilities over the rig's group folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>

#include "PacketTunnel/packet_tunnel_provider.h"
#include "PacketTunnel/utilities.h"
#include "PacketTunnel/zip_test_archive.h"
#include "app/hostbridge/paths.h"
#include "foundation/defaults_store.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using brevanto::PacketTunnelProvider;
using brevanto::Utilities;
using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using brevanto_test::WriteFileText;

// A provider with real Utilities in fresh folders and a recording engine.
struct MessageRig {
  TempDir logs;
  TempDir data;
  TempDir group;
  // The texts that reached handleCallBackResponse, in order; an empty list means the provider kept
  // the message from the engine.
  std::vector<std::string> relayed;
  // File, message and e-mail address of each support bundle handed on.
  std::vector<std::array<std::string, 3>> reports;
  // One entry for each call of the wipe callback, so its size tells how often a wipe ran.
  std::vector<std::string> wiped;
  std::unique_ptr<Utilities> utilities;
  // Built from a raw pointer to `utilities`, so it is declared after it and destroyed first. The
  // folders stand above both and outlive them.
  std::unique_ptr<PacketTunnelProvider> provider;

  MessageRig() {
    Utilities::Environment env;
    env.logFolder = logs.path();
    env.dataFolder = data.path();
    env.groupFolder = group.path();
    // Makes a new store on each call. What one call writes reaches the next through the files in
    // the group folder, not through a shared object.
    env.groupDefaults = [this] { return std::make_shared<foundation::DefaultsStore>(group.path(), "defaults"); };
    env.wipeDaemonState = [this] {
      wiped.push_back("wipe");
      // An empty list means that the wipe left no file behind.
      return std::vector<std::string>();
    };
    env.sendLogReport = [this](const std::string& fileUrl, const std::string& message, const std::string& email) {
      reports.push_back({fileUrl, message, email});
    };
    // A fixed clock with a fraction, so the tests can tell a truncated timestamp (1700000000) from
    // a rounded one (1700000001).
    env.nowSeconds = [] { return 1700000000.75; };
    // Uses the program's own name rule, so the allow-list test below checks that rule and not a
    // copy of it.
    env.isCollectedLogFile = [](const std::string& name) { return brevanto::isCollectedLogFileName(name); };
    utilities = std::make_unique<Utilities>(env);
    PacketTunnelProvider::Environment provider_env;
    provider_env.utilities = utilities.get();
    provider_env.daemonHasRunInThisProcess = [] { return false; };
    provider_env.handleCallBackResponse = [this](const std::string& text) -> std::optional<std::string> {
      relayed.push_back(text);
      // A fixed answer that marks a reply as coming from the engine callback.
      return "[\"reply\"]";
    };
    provider = std::make_unique<PacketTunnelProvider>(provider_env);
  }

  // The reply, "<none>" without reply bytes, or "<not called>".
  std::string Send(const std::string& bytes) {
    // Shared with the callback, which may run after Send() has given up and returned; references
    // to locals would dangle then. The copy held here also keeps the promise alive, so a callback
    // that is dropped unused shows up as a time-out and not as a broken promise.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto called = std::make_shared<bool>(false);
    std::future<std::string> future = promise->get_future();
    provider->handleAppMessage(bytes, [promise, called](const std::optional<std::string>& reply) {
      *called = true;
      promise->set_value(reply ? *reply : "<none>");
    });
    utilities->runSerially([] {});  // collections run on the worker
    // A message that gets no reply costs the full ten seconds here, so cases that expect "<not
    // called>" are slow by design.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<not called>";
    return future.get();
  }
};

TEST(ProviderMessagesTest, RoutingTable) {
  struct Case {
    std::string bytes;
    std::string reply;
    bool relayed;
  };
  // Valid UTF-8 that is not a complete command goes to the engine, even when it is broken JSON. A
  // bundle needs its fields present and of the right type: without base64String, or with the
  // number 1 there, it is relayed. Bytes that are not UTF-8 get an empty reply and are not
  // relayed; \xc0\xaf is an overlong form of "/", which UTF-8 forbids.
  const std::vector<Case> cases = {
      {"[]", "[\"reply\"]", true},
      {"[\"connect\",{}]", "[\"reply\"]", true},
      {"clear_settings", "[\"reply\"]", true},
      {"{\"commandMessage\":\"other\"}", "[\"reply\"]", true},
      {"{\"commandMessage\":7}", "[\"reply\"]", true},
      {"{\"commandMessage\":\"containerGeneratedLogs\",\"email\":\"a@b\",\"message\":\"m\"}", "[\"reply\"]", true},
      {"{\"commandMessage\":\"containerGeneratedLogs\",\"email\":\"a@b\",\"message\":\"m\",\"base64String\":1}",
       "[\"reply\"]", true},
      {"{not json", "[\"reply\"]", true},
      {std::string("\xff\xfe", 2), "<none>", false},
      {std::string("[\"\xc0\xaf\"]"), "<none>", false},
      // A complete bundle message gets no reply at all, even when it fails.
      {"{\"commandMessage\":\"containerGeneratedLogs\",\"email\":\"a@b\",\"message\":\"m\",\"base64String\":\"!!\"}",
       "<not called>", false},
  };
  for (const Case& c : cases) {
    // A fresh rig for each case, so `relayed` holds nothing from the one before.
    MessageRig rig;
    EXPECT_EQ(rig.Send(c.bytes), c.reply) << c.bytes;
    // The engine must get the original bytes, not JSON that was parsed and written again.
    EXPECT_EQ(rig.relayed, c.relayed ? std::vector<std::string>{c.bytes} : std::vector<std::string>()) << c.bytes;
  }
}

TEST(ProviderMessagesTest, WithoutAReplyHandlerNothingReachesTheEngine) {
  MessageRig rig;
  rig.provider->handleAppMessage("[\"connect\"]", nullptr);
  rig.provider->handleAppMessage("{\"commandMessage\":\"getSystemExtensionLogs\"}", nullptr);
  // Lets work that the second message may have queued finish first; otherwise the check could pass
  // too early.
  rig.utilities->runSerially([] {});
  EXPECT_TRUE(rig.relayed.empty());
}

TEST(ProviderMessagesTest, LogsReplyNestsTheInnerDocumentAndCarriesOnlyTheAllowList) {
  MessageRig rig;
  WriteFileText(rig.logs.File("brevanto_20260101_000000.log_0"), "engine log");
  WriteFileText(rig.logs.File("PacketTunnel_1700000000.5.txt_0"), "host log");
  WriteFileText(rig.logs.File("lastUsedSettings.txt"), "last");
  WriteFileText(rig.logs.File("settings.txt"), "{\"secret\":1}");
  WriteFileText(rig.logs.File("notes.txt"), "x");
  std::filesystem::create_directories(rig.logs.File("private"));
  WriteFileText(rig.logs.File("private/key.pem"), "key");
  // The link has a name that would be collected but leads to settings.txt. It must stay out of the
  // archive, or the settings would leave under a log's name.
  std::filesystem::create_symlink(rig.logs.File("settings.txt"), rig.logs.File("brevanto_20260101_000000.log_1"));
  // The data folder contributes VERSION alone; the settings.txt written beside it must not appear.
  WriteFileText(rig.data.File("VERSION"), "17.2.1");
  WriteFileText(rig.data.File("settings.txt"), "{\"secret\":2}");

  const Json::Value outer = brevanto_test::ParseJson(rig.Send("{\"commandMessage\":\"getSystemExtensionLogs\"}"));
  EXPECT_EQ(outer["commandMessage"].asString(), "systemExtensionLogs");
  EXPECT_TRUE(outer["timestamp"].isIntegral());
  // There are two layers: the outer "logs" is the Base64 of a JSON document, and that document's
  // own "logs" is the Base64 of the zip archive.
  const std::optional<std::string> inner_text = brevanto::Base64Decode(outer["logs"].asString());
  ASSERT_TRUE(inner_text);
  EXPECT_NE(inner_text->find('\n'), std::string::npos);  // pretty-printed
  const Json::Value inner = brevanto_test::ParseJson(*inner_text);
  EXPECT_EQ(inner["commandMessage"].asString(), "systemExtensionLogs");
  // The clock's 1700000000.75 is cut to whole seconds, not rounded up.
  EXPECT_EQ(inner["timestamp"].asInt64(), 1700000000);
  const std::optional<std::string> archive = brevanto::Base64Decode(inner["logs"].asString());
  ASSERT_TRUE(archive);
  EXPECT_EQ(*archive, ReadFileText(rig.utilities->archivePath()));
  const std::map<std::string, std::string> entries = brevanto_test::ReadZip(rig.utilities->archivePath());
  // Comparing the whole map also proves what is absent: settings.txt, notes.txt, private/key.pem
  // and the link.
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"brevanto_20260101_000000.log_0", "engine log"},
                                                         {"PacketTunnel_1700000000.5.txt_0", "host log"},
                                                         {"lastUsedSettings.txt", "last"},
                                                         {"VERSION", "17.2.1"}}));
}

TEST(ProviderMessagesTest, BundleJoinsTheApplicationsLogsAndSendsTheReport) {
  MessageRig rig;
  WriteFileText(rig.logs.File("brevanto_20260101_000000.log_0"), "engine log");
  std::filesystem::create_directories(rig.logs.File("containerLogs"));
  // Stands for an earlier bundle. The new one must replace the folder's contents, not add to them.
  WriteFileText(rig.logs.File("containerLogs/old.txt"), "old");
  std::filesystem::create_directories(rig.logs.File("packetTunnelOutput"));
  TempDir app;
  // Entries under ExtensionLogs/ are to be dropped, while other subfolders such as sub/ keep their
  // place below containerLogs.
  ASSERT_TRUE(brevanto_test::MakeZip(app.File("app.zip"), {{"Container_1.txt_0", "app log"},
                                                            {"ExtensionLogs/stale.txt", "stale"},
                                                            {"sub/more.txt", "more"}}));
  Json::Value message;
  message["commandMessage"] = "containerGeneratedLogs";
  message["email"] = "user@example.com";
  message["message"] = "it broke";
  message["base64String"] = brevanto::Base64Encode(ReadFileText(app.File("app.zip")));
  // Success gets no reply either, so the report recorded below is what shows that the bundle was
  // handled.
  EXPECT_EQ(rig.Send(message.toStyledString()), "<not called>");

  ASSERT_EQ(rig.reports.size(), 1u);
  EXPECT_EQ(rig.reports[0], (std::array<std::string, 3>{rig.logs.File("Brevanto/Zips/Brevanto.zip"), "it broke",
                                                        "user@example.com"}));
  EXPECT_EQ(brevanto_test::ReadZip(rig.utilities->archivePath()),
            (std::map<std::string, std::string>{{"brevanto_20260101_000000.log_0", "engine log"},
                                                {"containerLogs/Container_1.txt_0", "app log"},
                                                {"containerLogs/sub/more.txt", "more"}}));
  EXPECT_FALSE(std::filesystem::exists(rig.logs.File("packetTunnelOutput")));
  EXPECT_FALSE(std::filesystem::exists(rig.logs.File("containerLogs/old.txt")));
  EXPECT_TRUE(rig.relayed.empty());
}

TEST(ProviderMessagesTest, BadBundlesChangeNoFileAndSendNothing) {
  TempDir app;
  // A harmless entry comes before the one that climbs out of the folder. The whole archive has to
  // be refused, with ok.txt not left behind either.
  ASSERT_TRUE(brevanto_test::MakeZip(app.File("evil.zip"), {{"ok.txt", "x"}, {"../../escaped.txt", "x"}}));
  // Maps the Base64 text to the log line expected. The first fails to decode; the other two
  // decode, but one holds an escaping path and the other is not a zip.
  const std::map<std::string, std::string> cases = {
      {"not base64!", "SysExt - Failed to decode base64 data"},
      {brevanto::Base64Encode(ReadFileText(app.File("evil.zip"))), "SysExt - Critical error in writeContainerZipToDisk"},
      {brevanto::Base64Encode("plain text"), "SysExt - Critical error in writeContainerZipToDisk"},
  };
  for (const auto& [base64, line] : cases) {
    MessageRig rig;
    std::filesystem::create_directories(rig.logs.File("containerLogs"));
    WriteFileText(rig.logs.File("containerLogs/kept.txt"), "kept");
    brevanto_test::LogCapture log;
    // Calls the method directly on the worker, where it runs in normal use, without going through
    // a message.
    rig.utilities->runSerially([&] { rig.utilities->writeContainerZipToDisk(base64, "e", "m"); });
    EXPECT_TRUE(log.Contains(line)) << line;
    EXPECT_TRUE(rig.reports.empty());
    // An existing folder from an earlier bundle must survive a failed one, so nothing may be
    // removed before the new archive has proved usable.
    EXPECT_EQ(ReadFileText(rig.logs.File("containerLogs/kept.txt")), "kept");
    EXPECT_FALSE(std::filesystem::exists(rig.logs.File("Brevanto")));
    EXPECT_FALSE(std::filesystem::exists(rig.logs.File("escaped.txt")));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(rig.logs.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // containerLogs only: no staging folder left
  }
}

TEST(ProviderMessagesTest, PendingWipeTable) {
  struct Case {
    const char* what;
    // No value means the key was never written, which differs from a stored false.
    std::optional<bool> flag;
    bool usable_group;
    bool wiped;
    // Null means that the case checks no log line.
    const char* line;
  };
  const std::vector<Case> cases = {
      {"set", true, true, true, "Clear Settings: daemon settings wipe complete; flag cleared"},
      {"unset", false, true, false, nullptr},
      {"missing", std::nullopt, true, false, nullptr},
      {"unusable group", true, false, false, "Clear Settings: no usable app group ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageRig rig;
    {
      // The block ends this store before Utilities opens its own on the same folder, so the flag
      // has to come from disk.
      foundation::DefaultsStore defaults(rig.group.path(), "defaults");
      if (c.flag) defaults.setBool(Utilities::kDaemonSettingsClearPendingKey, *c.flag);
    }
    // A group "folder" that is a file cannot hold defaults (whoever runs the test).
    WriteFileText(rig.group.File("blocker"), "");
    // The flag is still set in the real folder, but this Utilities is pointed at a path where no
    // store can live, so the wipe must not run.
    const std::string group_path = c.usable_group ? rig.group.path() : rig.group.File("blocker");
    Utilities::Environment env;
    env.groupFolder = group_path;
    env.groupDefaults = [&] { return std::make_shared<foundation::DefaultsStore>(group_path, "defaults"); };
    env.wipeDaemonState = [&] {
      rig.wiped.push_back("wipe");
      return std::vector<std::string>();
    };
    brevanto_test::LogCapture log;
    Utilities utilities(env);
    utilities.runPendingDaemonSettingsWipe();
    EXPECT_EQ(rig.wiped.size(), c.wiped ? 1u : 0u);
    if (c.line) {
      EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    }
    // Reads through a new store, so the check sees what was saved and not a value held in memory.
    foundation::DefaultsStore after(rig.group.path(), "defaults");
    // After a wipe the key is stored as false, not removed. Without one it keeps its state:
    // missing stays missing, and a set flag stays pending.
    EXPECT_EQ(after.getBool(Utilities::kDaemonSettingsClearPendingKey), c.wiped ? std::optional<bool>(false) : c.flag);
  }
}

TEST(ProviderMessagesTest, WipeThatLeavesFilesNamesThemAndClearsTheFlag) {
  MessageRig rig;
  {
    foundation::DefaultsStore defaults(rig.group.path(), "defaults");
    defaults.setBool(Utilities::kDaemonSettingsClearPendingKey, true);
  }
  Utilities::Environment env;
  env.groupFolder = rig.group.path();
  env.groupDefaults = [&] { return std::make_shared<foundation::DefaultsStore>(rig.group.path(), "defaults"); };
  // Reports two files left behind; the log line must give their number and both paths.
  env.wipeDaemonState = [] { return std::vector<std::string>{"/a/settings.txt", "/b/sql.db"}; };
  brevanto_test::LogCapture log;
  Utilities utilities(env);
  utilities.runPendingDaemonSettingsWipe();
  EXPECT_TRUE(log.Contains("Clear Settings: daemon settings wipe left 2 file(s) behind: [\"/a/settings.txt\", "
                           "\"/b/sql.db\"]; flag cleared"));
  foundation::DefaultsStore after(rig.group.path(), "defaults");
  // The flag is cleared although files remain, so the next run does not wipe again.
  EXPECT_EQ(after.getBool(Utilities::kDaemonSettingsClearPendingKey), std::optional<bool>(false));
}

}  // namespace
