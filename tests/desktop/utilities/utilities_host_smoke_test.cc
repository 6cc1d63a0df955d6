// The maintenance object with the real tunnel host: the armed wipe carried out at the host's
// next start, a log report that reaches the engine with a path it admits, and a bundle built
// from the host's own logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "PacketTunnel/provider_channel_protocol.h"
#include "PacketTunnel/zip_test_archive.h"
#include "PacketTunnel/channel_test_client.h"
#include "clientsdk/facade/facade_operations_fixture.h"
#include "daemon/host_process.h"
#include "desktop/utilities/brevanto_utilities_facade.h"
#include "desktop/utilities/utilities.h"
#include "desktop/utilities/utilities_fixture.h"
#include "foundation/defaults_store.h"
#include "support/wait_until.h"

namespace brevanto_test {
namespace {

namespace fs = std::filesystem;
using brevanto::desktop::Utilities;

// Combines the facade fixture's loop and socket with real host processes. The folders are members,
// so hosts started one after the other in a test share their state. The maintenance object is
// created, used and destroyed through OnLoop, while its desktop and clock remain doubles.
class UtilitiesHostTest : public FacadeOperationsFixture {
 protected:
  void SetUp() override {
    FacadeOperationsFixture::SetUp();
    appData_ = app_.File("brevanto-app");
    fs::create_directories(appData_);
    // One application log, so that a bundle has a file from the application's side to look for.
    std::ofstream(appData_ + "/Container_20260101_000000.txt_0") << "application log\n";
  }
  void TearDown() override {
    // utilities_ goes before adapter_, whose raw pointer it was given. The 0 is only a result for
    // OnLoop to return.
    OnLoop([this] {
      utilities_.reset();
      adapter_.reset();
      return 0;
    });
    // Not every test makes a real facade; those that pass a FakeUtilitiesFacade have none to end.
    if (facade_) EndFacade();
    FacadeOperationsFixture::TearDown();
  }
  // Port and folders are the same at each call, which is what lets a second host find the settings
  // and the group defaults left behind before it started.
  std::vector<std::string> HostArgs() const {
    return {"--api-port", std::to_string(port_), "--data-dir", data_.path(), "--log-dir", logs_.path(),
            "--resource-dir", resources_.path(), "--group-dir", group_.path(), "--no-startup-connect"};
  }
  // The maintenance object on the loop, over `facade` (the real facade's adapter or a fake).
  void MakeUtilities(brevanto::desktop::UtilitiesFacade* facade) {
    OnLoop([&] {
      Utilities::Environment env;
      // Kept as a raw pointer, so `facade` has to outlive utilities_.
      env.facade = facade;
      env.ui = &ui_;
      // Jobs the object schedules wait until a test moves clock_, even though the loop itself is
      // real.
      env.scheduler = &clock_;
      env.center = &center_;
      env.dataFolder = appData_;
      env.groupFolder = group_.path();
      env.standardDefaults = defaults_;
      env.autostartFolder = app_.File("autostart");
      env.loginHelperPath = "/nonexistent/brevanto_login_helper";
      env.tempFolder = app_.path();
      env.bootTime = [] { return std::optional<int64_t>(1); };
      env.reopenLog = [] {};
      env.log = [](const std::string&) {};
      env.breadcrumb = [](const std::string&) {};
      env.errorLog = [](const std::string&) {};
      utilities_ = Utilities::create(std::move(env));
      return 0;
    });
  }

  TempDir group_;
  TempDir data_;
  TempDir logs_;
  TempDir resources_;
  TempDir app_;
  std::string appData_;
  const int port_ = FreeLoopbackPort();
  RecordingUtilitiesUi ui_;
  FakeClockScheduler clock_;
  std::unique_ptr<brevanto::desktop::BrevantoUtilitiesFacade> adapter_;
  std::shared_ptr<Utilities> utilities_;
};

TEST_F(UtilitiesHostTest, AnArmedWipeIsCarriedOutAtTheHostsNextStart) {
  {
    // The inner scope ends this host before the clearing, so the next one can take the same port
    // and data folder.
    HostProcess first(HostArgs());
    ASSERT_TRUE(first.WaitForLine("daemonReady", kStartTimeout)) << first.Stderr();
  }
  // The host must have left a settings file, or the wipe below would have nothing to remove.
  ASSERT_TRUE(fs::exists(data_.File("settings.txt")));

  // Clearing with the application's group folder, whose defaults the host reads.
  FakeUtilitiesFacade facade;
  // A separate store over the same folder. The checks count on it seeing what others write there:
  // first the maintenance object, later the second host's process.
  foundation::DefaultsStore group(group_.path(), "defaults");
  MakeUtilities(&facade);
  // The comma discards the call's own result and gives OnLoop a 0.
  OnLoop([&] { return utilities_->clearSettings(nullptr, nullptr), 0; });
  ASSERT_EQ(group.getBool(Utilities::kDaemonSettingsClearPendingKey), std::optional<bool>(true));

  HostProcess second(HostArgs());
  ASSERT_TRUE(second.WaitForLine("daemonReady", kStartTimeout)) << second.Stderr();
  // Read without a further wait, so the test also requires the wipe to be logged before the host
  // reports that it is ready.
  EXPECT_NE(second.Stderr().find("Clear Settings: removed daemon state file " + data_.File("settings.txt")),
            std::string::npos)
      << second.Stderr();
  EXPECT_NE(second.Stderr().find("Clear Settings: daemon settings wipe complete; flag cleared"), std::string::npos);
  // The flag must be stored as false; a removed key would give an empty optional and fail.
  EXPECT_EQ(group.getBool(Utilities::kDaemonSettingsClearPendingKey), std::optional<bool>(false));
  // The object points at `facade`, a local that is gone before TearDown runs, so it is ended here.
  OnLoop([&] { return utilities_.reset(), 0; });
}

// Over the real facade, whose group defaults may lie elsewhere (the machine's, when no host
// of the user's own answers), the clearing empties and arms only the group folder the
// application chose at launch.
TEST_F(UtilitiesHostTest, ClearingTouchesOnlyTheGroupFolderChosenAtLaunch) {
  securityDefaults_ = std::make_shared<foundation::DefaultsStore>(app_.File("machine-group"), "defaults");
  securityDefaults_->setBool("killswitch", true);
  foundation::DefaultsStore group(group_.path(), "defaults");
  // Both stores start with the same value, so a difference at the end shows which folder the
  // clearing touched: this one loses the key and gains the pending flag, the other keeps true and
  // gains nothing.
  group.setBool("killswitch", true);
  socket_ = MakeSocket(probe_.Real());
  MakeFacade(nullptr, MakeApplicationHandler([] { return std::shared_ptr<brevanto::client::TunnelHelper>(); }));
  adapter_ = std::make_unique<brevanto::desktop::BrevantoUtilitiesFacade>(facade_);
  MakeUtilities(adapter_.get());
  OnLoop([&] { return utilities_->clearSettings(nullptr, nullptr), 0; });
  EXPECT_TRUE(group.get("killswitch").isNull());
  EXPECT_EQ(group.getBool(Utilities::kDaemonSettingsClearPendingKey), std::optional<bool>(true));
  EXPECT_EQ(securityDefaults_->getBool("killswitch"), std::optional<bool>(true));
  EXPECT_TRUE(securityDefaults_->get(Utilities::kDaemonSettingsClearPendingKey).isNull());
}

TEST_F(UtilitiesHostTest, AReportWithAnEmailReachesTheEngineWithAnAdmittedPath) {
  HostProcess host(HostArgs());
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  socket_ = MakeSocket(probe_.Real());
  MakeFacade(nullptr, MakeApplicationHandler([] { return std::shared_ptr<brevanto::client::TunnelHelper>(); }));
  socket_->startSocket(port_);
  // The connection completes on the loop, so the test thread polls its state there; a report sent
  // earlier would have no open socket.
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return socket_->isConnected(); }); }, kStartTimeout))
      << host.Stderr();
  adapter_ = std::make_unique<brevanto::desktop::BrevantoUtilitiesFacade>(facade_);
  MakeUtilities(adapter_.get());

  OnLoop([&] { return utilities_->prepareLogBundle(nullptr, "user@example.com", "it broke"), 0; });
  // Checked without waiting: the bundle has to be written by the time the call returns.
  EXPECT_TRUE(fs::exists(group_.File("Logs/BrevantoLogs.zip")));
  // The report crosses the socket to another process, so its trace in the host's log needs a wait.
  // With no submission URL set, this line is as far as the report gets.
  EXPECT_TRUE(WaitUntil([&] {
    return host.Stderr().find("No log submission URL set, not sending log report") != std::string::npos;
  }, kStartTimeout)) << host.Stderr();
  // Looked for only after the wait above, since the absence of a line proves nothing before the
  // host has handled the report. The next check keeps the user's address out of the host's log.
  EXPECT_EQ(host.Stderr().find("Refusing send_log_report"), std::string::npos);
  EXPECT_EQ(host.Stderr().find("user@example.com"), std::string::npos);
}

TEST_F(UtilitiesHostTest, TheExtensionsLogsReplyBuildsABundleWithTheHostsLog) {
  HostProcess host(HostArgs());
  ASSERT_TRUE(host.WaitForLine("daemonReady", kStartTimeout)) << host.Stderr();
  const int channel = ConnectToChannel(host.SocketPath());
  ASSERT_GE(channel, 0);
  const brevanto::ChannelFrame reply = AskChannel(channel, brevanto::provider_channel::kMessageWithReply,
                                                  R"({"commandMessage":"getSystemExtensionLogs"})");
  // Closed before the assertions, which return from the test when they fail and would leave the
  // descriptor open.
  close(channel);
  ASSERT_NE(reply.kind, 0);
  const std::optional<std::string> logs = Utilities::logsOfExtensionReply(reply.payload);
  ASSERT_TRUE(logs.has_value()) << reply.payload.substr(0, 200);

  FakeUtilitiesFacade facade;
  MakeUtilities(&facade);
  OnLoop([&] { return utilities_->handleExtensionLogs(nullptr, *logs), 0; });
  // Runs the jobs already due on the fake clock; a panel opened from such a job would not appear
  // without this.
  OnLoop([&] { return clock_.RunPending(), 0; });
  ASSERT_EQ(ui_.panels.size(), 1u);
  const std::string chosen = app_.File("chosen");
  fs::create_directories(chosen);
  // Answers the panel as a user choosing the folder would. The archive is read straight
  // afterwards, so it has to be written within this call.
  OnLoop([&] { return ui_.panelDone(chosen), 0; });

  const auto bundle = ReadZip(chosen + "/BrevantoLogs.zip");
  EXPECT_EQ(bundle.count("Container_20260101_000000.txt_0"), 1u);
  // The host's log files are in the bundle, below "ExtensionLogs".
  std::vector<std::string> hostLogs;
  for (const auto& entry : fs::directory_iterator(host.LogDir())) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 is a prefix test: only regular files whose names begin with
    // "PacketTunnel" are expected in the bundle.
    if (name.rfind("PacketTunnel", 0) == 0 && entry.is_regular_file()) hostLogs.push_back(name);
  }
  // With an empty list the loop below would check nothing and still pass.
  ASSERT_FALSE(hostLogs.empty());
  for (const std::string& name : hostLogs) EXPECT_EQ(bundle.count("ExtensionLogs/" + name), 1u) << name;
}

}  // namespace
}  // namespace brevanto_test
