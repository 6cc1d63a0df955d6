// The option panel: its version label, the command-line install command (also run in a
// real bash), clearing settings, quitting and the extension-logs requests.

#include "desktop/ui/options/option_menu.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/ui/display_session.h"
#include "desktop/ui/notification_names.h"
#include "desktop/ui/options/cli_install_command.h"
#include "desktop/ui/gtk_test_support.h"
#include "foundation/notification_center.h"
#include "support/temp_dir.h"

namespace brevanto_test {
namespace {

using brevanto::desktop::BuildCliInstallCommand;
using brevanto::desktop::OptionMenu;

// Stands in for the facade without answering by itself: the test decides when, and whether, the
// version arrives. Each message sent is recorded with a suffix that tells which route was asked
// for.
class FakeMenuFacade : public brevanto::desktop::OptionMenuFacade {
 public:
  // Keeps just the latest callback; a new request replaces one that was not answered.
  void getVersion(std::function<void(const brevanto::client::Version&)> done) override { version = std::move(done); }
  void sendMessageToExtension(const std::string& message, bool useSocket) override {
    sent.push_back(message + (useSocket ? " socket" : " provider"));
  }
  std::function<void(const brevanto::client::Version&)> version;
  std::vector<std::string> sent;
};

// bash's output and the files a run leaves.
struct BashRun {
  // True only if bash started and also ended with exit status 0.
  bool ran = false;
  std::string out;
};

// Runs one command text in a new bash, with `home` as its HOME and `cwd` as its working folder.
// Only standard output is captured; files the command writes stay for the caller to look at.
BashRun RunBash(const std::string& command, const std::string& home, const std::string& cwd) {
  BashRun run;
  const std::string home_env = "HOME=" + home;
  // Startup files are turned off so that the machine's own settings cannot change PATH. The
  // command is a single argument after -c, so no other shell reads its quotes first.
  const char* argv[] = {"/bin/bash", "--norc", "--noprofile", "-c", command.c_str(), nullptr};
  // Replaces the whole environment. The fixed PATH is what lets a test compare the resulting PATH
  // exactly.
  const char* envp[] = {home_env.c_str(), "PATH=/usr/bin:/bin", nullptr};
  gchar* out = nullptr;
  gint status = 0;
  // The exit status is looked at only after a successful spawn, because `status` would otherwise
  // still hold its initial 0 and look like success.
  run.ran = g_spawn_sync(cwd.c_str(), const_cast<gchar**>(argv), const_cast<gchar**>(envp), G_SPAWN_DEFAULT, nullptr,
                         nullptr, &out, nullptr, &status, nullptr) &&
            g_spawn_check_wait_status(status, nullptr);
  // `out` stays null when the spawn fails, and a std::string must not be built from null.
  run.out = out ? out : "";
  g_free(out);
  return run;
}

// A shell path that names bash leads to ~/.bashrc; the other rows, an unset shell and /bin/sh
// among them, lead to ~/.zshrc.
TEST(CliInstallCommandTest, ShellFileFollowsTheShell) {
  struct Case {
    std::optional<std::string> shell;
    std::string file;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "~/.zshrc"},
                                         {"/usr/local/bin/bash", "~/.bashrc"},
                                         {"/bin/bash", "~/.bashrc"},
                                         {"/bin/sh", "~/.zshrc"},
                                         {"/usr/bin/zsh", "~/.zshrc"}}) {
    SCOPED_TRACE(c.shell.value_or("(unset)"));
    const auto install = BuildCliInstallCommand("/opt/brevanto/bin", c.shell);
    EXPECT_EQ(install.shell_file, c.file);
    // Inside single quotes, '\'' closes the quote, adds a literal one and opens it again, so grep
    // looks for the text PATH='/opt/brevanto/bin'":$PATH" with $PATH unexpanded. The -F option
    // takes that text literally rather than as a pattern, and 2>/dev/null hides the complaint
    // about a missing file, in which case the lines are appended. The file name stays unquoted so
    // that the shell expands its ~.
    EXPECT_EQ(install.command,
              "if ! grep -qF -- 'PATH='\\''/opt/brevanto/bin'\\''\":$PATH\"' " + c.file + " 2>/dev/null; then\n" +
                  "    printf '%s\\n' '# Brevanto CLI' 'PATH='\\''/opt/brevanto/bin'\\''\":$PATH\"' 'export PATH' >> " +
                  c.file + "\nfi\nPATH='/opt/brevanto/bin'\":$PATH\"\nexport PATH\nsource " + c.file);
  }
}

TEST(CliInstallCommandTest, PastedTwiceInBashTheFileHoldsTheLinesOnceAndPathGainsTheFolder) {
  TempDir dir;
  const std::string home = dir.File("home");
  const std::string work = dir.File("work");
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(work);
  // The names go from harmless to hostile: a space with a single quote, then command
  // substitutions, a variable, a backslash sequence and double quotes. None contains a slash, so
  // each is one folder directly under the temporary one.
  for (const std::string& name : {std::string("plain"), std::string("with space and it's quoted"),
                                  std::string("$(touch PWNED) `touch PWNED2` $HOME \\n \"q\"")}) {
    SCOPED_TRACE(name);
    const std::string folder = dir.File(name);
    std::filesystem::create_directories(folder);
    const auto install = BuildCliInstallCommand(folder, "/bin/bash");
    // Each paste runs in a new bash but shares the same home, so the second one finds the line
    // written by the first and appends nothing.
    for (int paste = 0; paste < 2; ++paste) {
      // The added printf reports the PATH that the pasted command leaves behind in its own shell.
      const BashRun run = RunBash(install.command + "\nprintf %s \"$PATH\"", home, work);
      ASSERT_TRUE(run.ran) << run.out;
      // Only the start is compared, because the folder can be there more than once: the command
      // sets PATH itself and then sources the file, which puts the folder in front again.
      EXPECT_EQ(run.out.rfind(folder + ":", 0), 0u) << run.out;
    }
    const std::string rc = ReadFileText(home + "/.bashrc");
    // The whole file is compared, so a second copy of the three lines would fail here.
    EXPECT_EQ(rc, "# Brevanto CLI\nPATH=" + brevanto::desktop::ShellQuote(folder) + "\":$PATH\"\nexport PATH\n");
    // What the file says, read by a new shell, names the folder.
    const BashRun fresh = RunBash("source ~/.bashrc; printf %s \"$PATH\"", home, work);
    // This shell only sources the file, so the folder comes exactly once before the fixed PATH.
    EXPECT_EQ(fresh.out, folder + ":/usr/bin:/bin");
    // bash ran with `work` as its current folder, so a touch hidden in the name would have left
    // its file there.
    EXPECT_TRUE(std::filesystem::is_empty(work)) << "nothing in the folder's name ran";
    // The next name must start without a shell file, or its exact comparison would also see these
    // lines.
    std::filesystem::remove(home + "/.bashrc");
    std::filesystem::remove(folder);
  }
}

// Shows a real OptionMenu in a window of its own, with each outside effect replaced by a line in
// events_. Posts, logs and calls share that one list, so a test can check their order as well as
// their presence.
class OptionMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, but TearDown still runs, with window_ and menu_ null.
    if (!DisplaySession::Get()) GTEST_SKIP() << "needs a display: " << DisplaySession::reason();
    dir_ = std::make_unique<TempDir>();
    // Registered on the same center that the menu is given, so the menu's own post is recorded
    // among its calls.
    center_.AddObserver(brevanto::desktop::notification::kClearLocalUiState,
                        [this](const std::string& name, const std::string&) { events_.push_back("post " + name); });
    OptionMenu::Environment env;
    env.facade = &facade_;
    // Records whether the window handed over is the one that holds the menu, not just that some
    // window was passed.
    env.handleExtensionLogs = [this](GtkWindow* window, const std::string& logs) {
      events_.push_back(std::string("handleExtensionLogs ") + (window == GTK_WINDOW(window_) ? "menu window " : "other ") +
                        logs);
    };
    // Nothing is cleared here. The failure callback is kept so that a test can report a refusal
    // later, once the call has returned.
    env.clearSettings = [this](std::function<void()> /*cleared*/,
                               std::function<void(const std::string&, const std::string&)> failed) {
      events_.push_back("clearSettings");
      clear_failed_ = std::move(failed);
    };
    env.quit = [this] { events_.push_back("quit"); };
    // The folder starts empty, so the command-line program is missing until a test writes it.
    env.program_dir = dir_->path();
    env.shellVariable = [] { return std::optional<std::string>("/usr/bin/bash"); };
    env.center = &center_;
    env.log = [this](const std::string& line) { events_.push_back("log " + line); };
    menu_ = std::make_unique<OptionMenu>(std::move(env));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window_), menu_->widget());
    gtk_widget_show_all(window_);
    DrainGtk();
  }
  // Takes the panel out of the window before destroying the window, since destroying a container
  // destroys its children too and the menu still refers to its widget. The menu goes next, then
  // the events that are left are handled, and the folder it was given goes last.
  void TearDown() override {
    DestroyMessageDialogs();
    if (window_) {
      // A test may already have dropped the menu or taken the panel out, and removing a widget
      // from a container that is not its parent is an error in GTK.
      if (menu_ && gtk_widget_get_parent(menu_->widget()) == window_) {
        gtk_container_remove(GTK_CONTAINER(window_), menu_->widget());
      }
      gtk_widget_destroy(window_);
    }
    menu_.reset();
    DrainGtk();
    dir_.reset();
  }
  // Hands over the events since the last call and empties the list, so each check sees only what
  // its own step caused.
  std::vector<std::string> Take() {
    std::vector<std::string> taken;
    taken.swap(events_);
    return taken;
  }
  std::string Label() { return gtk_label_get_text(GTK_LABEL(menu_->versionLabel())); }

  std::unique_ptr<TempDir> dir_;
  foundation::NotificationCenter center_;
  FakeMenuFacade facade_;
  std::vector<std::string> events_;
  std::function<void(const std::string&, const std::string&)> clear_failed_;
  std::unique_ptr<OptionMenu> menu_;
  GtkWidget* window_ = nullptr;
};

TEST_F(OptionMenuTest, VersionLabelShowsTheFacadesAnswerEachTimeTheMenuAppears) {
  // SetUp has already shown the panel, so the first request is waiting here.
  ASSERT_TRUE(facade_.version) << "showing the panel asks for the version";
  EXPECT_EQ(Label(), "Version");
  facade_.version({17, 2, 1, 4321});
  EXPECT_EQ(Label(), "Version 17.2.1.4321");
  // Emptied so that a callback found after showing the panel again must come from a new request.
  facade_.version = nullptr;
  gtk_widget_hide(window_);
  gtk_widget_show_all(window_);
  DrainGtk();
  ASSERT_TRUE(facade_.version);
  // Moved out first, so the callback itself outlives the menu and can still be called after the
  // reset.
  auto late = std::move(facade_.version);
  menu_.reset();
  late({18, 0, 0, 1});  // the menu is gone: nothing happens
}

TEST_F(OptionMenuTest, ThePanelFitsItsSizeWithTheVersionAndAllFourButtons) {
  facade_.version({17, 2, 1, 4321});
  // Its window shrinks to what the panel needs: its size, not more.
  gtk_window_resize(GTK_WINDOW(window_), 1, 1);
  int minimum = 0;
  int natural = 0;
  // The version is filled in beforehand, so the measured height includes the longer label.
  gtk_widget_get_preferred_height(menu_->widget(), &minimum, &natural);
  EXPECT_LE(minimum, OptionMenu::kHeight);
  EXPECT_LE(natural, OptionMenu::kHeight);
  gtk_widget_get_preferred_width(menu_->widget(), &minimum, &natural);
  EXPECT_LE(minimum, OptionMenu::kWidth);
  int width = 0;
  int height = 0;
  // The window manager may apply a resize later, so the size is polled instead of read once.
  EXPECT_TRUE(PumpGtkUntil([&] {
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    return width == OptionMenu::kWidth && height == OptionMenu::kHeight;
  })) << width << " x " << height;
}

TEST_F(OptionMenuTest, InstallPutsTheCommandOnTheClipboardAndShowsHowToPasteIt) {
  menu_->updateUsersCliPath();
  // Without the program file the click ends in a log line; the check below shows that no dialog
  // follows.
  EXPECT_EQ(Take(), std::vector<std::string>{"log brevanto_cli not found in the app bundle."});
  DrainGtk();
  EXPECT_EQ(FindMessageDialog("Add Brevanto CLI to Your PATH"), nullptr);

  ASSERT_TRUE(WriteFileText(dir_->File("brevanto_cli"), "#!/bin/sh\n"));
  menu_->updateUsersCliPath();
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(text, nullptr);
  // Compares with the builder's result for the same folder and shell, as the text itself is
  // covered by the tests above.
  EXPECT_EQ(std::string(text), BuildCliInstallCommand(dir_->path(), "/usr/bin/bash").command);
  g_free(text);
  ASSERT_TRUE(PumpGtkUntil([] { return FindMessageDialog("Add Brevanto CLI to Your PATH") != nullptr; }));
  GtkWidget* alert = FindMessageDialog("Add Brevanto CLI to Your PATH");
  const std::string message = DialogText(alert, "secondary-text");
  EXPECT_NE(message.find("\n  ~/.bashrc\n"), std::string::npos) << message;
  EXPECT_NE(message.find("Ctrl+Shift+V"), std::string::npos) << message;
  ASSERT_EQ(DialogButtons(alert).size(), 1u);
  gtk_button_clicked(GTK_BUTTON(DialogButtons(alert)[0]));
  EXPECT_EQ(FindMessageDialog("Add Brevanto CLI to Your PATH"), nullptr);
}

TEST_F(OptionMenuTest, ClearSettingsAsksFirstAndCancelDoesNothing) {
  gtk_button_clicked(GTK_BUTTON(menu_->clearButton()));
  GtkWidget* alert = FindMessageDialog("Clear Settings");
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(DialogText(alert, "secondary-text"), "Would you like to clear settings?");
  // The question belongs to the menu's window, which keeps it above that window.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(alert)), GTK_WINDOW(window_));
  std::vector<GtkWidget*> buttons = DialogButtons(alert);
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(buttons[0])), "Cancel");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(buttons[1])), "Clear Settings");
  gtk_button_clicked(GTK_BUTTON(buttons[0]));
  EXPECT_EQ(FindMessageDialog("Clear Settings"), nullptr);
  EXPECT_TRUE(Take().empty());

  gtk_button_clicked(GTK_BUTTON(menu_->clearButton()));
  alert = FindMessageDialog("Clear Settings");
  ASSERT_NE(alert, nullptr);
  gtk_button_clicked(GTK_BUTTON(DialogButtons(alert)[1]));
  // The post comes before the clearing starts, so listeners drop their local state first.
  EXPECT_EQ(Take(), (std::vector<std::string>{"post clearLocalUiState", "clearSettings"}));

  // A refusal reaches the user as an alert on the menu's window.
  ASSERT_TRUE(clear_failed_);
  clear_failed_("Could not clear", "The engine said no");
  GtkWidget* failure = FindMessageDialog("Could not clear");
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(DialogText(failure, "secondary-text"), "The engine said no");
}

TEST_F(OptionMenuTest, QuitAsksTheShellToQuit) {
  gtk_button_clicked(GTK_BUTTON(menu_->quitButton()));
  EXPECT_EQ(Take(), std::vector<std::string>{"quit"});
}

TEST_F(OptionMenuTest, EachLogsRequestHandlesOneAnswerOnce) {
  // Three clicks leave three requests open at once. The answers below use them up one by one: a
  // text, a number, a text; the fourth finds none left.
  for (int i = 0; i < 3; ++i) gtk_button_clicked(GTK_BUTTON(menu_->logsButton()));
  EXPECT_EQ(facade_.sent, std::vector<std::string>(3, R"({"commandMessage":"getSystemExtensionLogs"} provider)"));
  center_.Post(OptionMenu::kExtensionLogsReceived, R"({"logs":"QUFB"})");
  EXPECT_EQ(Take(), std::vector<std::string>{"handleExtensionLogs menu window QUFB"});
  // An answer without a text "logs" is that request's answer too, and handles nothing.
  center_.Post(OptionMenu::kExtensionLogsReceived, R"({"logs":7})");
  EXPECT_TRUE(Take().empty());
  center_.Post(OptionMenu::kExtensionLogsReceived, R"({"logs":"QkJC"})");
  EXPECT_EQ(Take(), std::vector<std::string>{"handleExtensionLogs menu window QkJC"});
  center_.Post(OptionMenu::kExtensionLogsReceived, R"({"logs":"Q0ND"})");
  EXPECT_TRUE(Take().empty()) << "no request is left";
  EXPECT_EQ(menu_->pendingLogRequests(), 0u);
}

TEST_F(OptionMenuTest, LogsNeedTheMenusWindow) {
  // The panel now has no toplevel window, while the menu object itself is still usable.
  gtk_container_remove(GTK_CONTAINER(window_), menu_->widget());
  menu_->generateLogs();
  EXPECT_EQ(Take(), std::vector<std::string>{"log Current window unavailable for sending logs."});
  EXPECT_TRUE(facade_.sent.empty());
  EXPECT_EQ(menu_->pendingLogRequests(), 0u);
  gtk_widget_destroy(window_);
  // TearDown destroys window_ when it is not null, so the pointer must be cleared after destroying
  // it here.
  window_ = nullptr;
}

}  // namespace
}  // namespace brevanto_test
