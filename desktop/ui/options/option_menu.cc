/*
 * Builds a GTK panel with a version label and four buttons, and carries out what the buttons ask
 * for through the facade and callbacks of its Environment. Log collection comes in two halves:
 * generateLogs sends the request and queues the host window, and a notification observer later
 * pairs an answer with the oldest queued window. Callbacks handed to services, dialogs and the
 * main loop hold a weak pointer to self_, which the destructor resets, so a late one finds nothing
 * and stops. That check relies on the GTK thread, because self_ owns a pointer to the menu and not
 * the menu itself.
 */
#include "desktop/ui/options/option_menu.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "desktop/default_context.h"
#include "desktop/ui/notification_names.h"
#include "desktop/ui/options/cli_install_command.h"
#include "desktop/ui/prompts.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

constexpr int kCancelResponse = Prompts::kFirstButton;
constexpr int kClearResponse = Prompts::kSecondButton;

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

}  // namespace

// The window of one logs request, held weakly: it may be closed before the answer comes.
struct OptionMenu::LogRequest {
  explicit LogRequest(GtkWindow* window) { g_weak_ref_init(&window_ref, window); }
  ~LogRequest() { g_weak_ref_clear(&window_ref); }
  // GLib keeps the address of a GWeakRef, so a request must stay where it was built; the queue
  // moves unique_ptrs to requests, not the requests.
  LogRequest(const LogRequest&) = delete;
  LogRequest& operator=(const LogRequest&) = delete;
  GWeakRef window_ref;
};

OptionMenu::OptionMenu(Environment environment)
    : env_(std::move(environment)), self_(std::make_shared<OptionMenu*>(this)) {
  panel_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
  // Turns the floating reference into one that the menu owns, so the panel survives being taken
  // out of a container; the destructor gives it back.
  g_object_ref_sink(panel_);
  gtk_widget_set_size_request(panel_, kWidth, kHeight);
  gtk_container_set_border_width(GTK_CONTAINER(panel_), 6);
  // The theme's buttons are too tall for four in the panel's height: these are compact.
  GtkCssProvider* compact = gtk_css_provider_new();
  gtk_css_provider_load_from_data(compact, "button { min-height: 0; padding: 2px 8px; }", -1, nullptr);
  version_label_ = gtk_label_new("Version");
  gtk_box_pack_start(GTK_BOX(panel_), version_label_, FALSE, FALSE, 0);

  struct Action {
    GtkWidget** button;
    const char* title;
    void (OptionMenu::*action)();
  };
  // The order here is the order on the panel. Each entry points at the member that receives its
  // button, so the accessors work once the loop is done.
  for (const Action& a : {Action{&logs_button_, "Generate Logs", &OptionMenu::generateLogs},
                          Action{&install_button_, "Install CLI", &OptionMenu::updateUsersCliPath},
                          Action{&clear_button_, "Clear Settings", &OptionMenu::clearSettings},
                          Action{&quit_button_, "Quit", &OptionMenu::quit}}) {
    *a.button = gtk_button_new_with_label(a.title);
    gtk_style_context_add_provider(gtk_widget_get_style_context(*a.button), GTK_STYLE_PROVIDER(compact),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_box_pack_start(GTK_BOX(panel_), *a.button, FALSE, FALSE, 0);
    struct Click {
      OptionMenu* menu;
      void (OptionMenu::*action)();
    };
    // Each button gets its own Click on the heap, which the closure's notify deletes when the
    // connection goes; the loop's own variables are gone long before a click.
    g_signal_connect_data(*a.button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                            auto* click = static_cast<Click*>(data);
                            (click->menu->*click->action)();
                          }),
                          new Click{this, a.action}, +[](gpointer data, GClosure*) { delete static_cast<Click*>(data); },
                          GConnectFlags(0));
  }
  // The buttons' style contexts hold their own references to the provider, so this drops only the
  // constructor's.
  g_object_unref(compact);
  // "map" comes each time the panel appears on screen, so the version is asked for again at each
  // showing and not once at construction.
  g_signal_connect(panel_, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<OptionMenu*>(self)->viewWillAppear();
                   }),
                   this);
  gtk_widget_show_all(panel_);

  foundation::NotificationCenter& center = env_.center ? *env_.center : foundation::NotificationCenter::Default();
  GThread* const gtk_thread = g_thread_self();
  logs_observer_ = center.AddObserver(
      kExtensionLogsReceived, [owner = std::weak_ptr<OptionMenu*>(self_), gtk_thread](const std::string&,
                                                                                   const std::string& object) {
        // The text is copied in because the notification's string may be gone by the time a
        // deferred delivery runs.
        auto deliver = [owner, object] {
          if (std::shared_ptr<OptionMenu*> self = owner.lock()) (*self)->extensionLogsReceived(object);
        };
        // A post from the GTK thread is handled before Post goes on; one from another thread is
        // moved over, since the request queue has no lock and the handler may use windows.
        if (g_thread_self() == gtk_thread) {
          deliver();
        } else {
          RunOnDefaultContext(deliver);
        }
      });
}

OptionMenu::~OptionMenu() {
  foundation::NotificationCenter& center = env_.center ? *env_.center : foundation::NotificationCenter::Default();
  // The observer goes first, so that no new answer arrives during teardown. Resetting self_ then
  // turns off callbacks already under way, and only after that are the widgets destroyed.
  center.RemoveObserver(logs_observer_);
  self_.reset();
  g_signal_handlers_disconnect_by_data(panel_, this);
  gtk_widget_destroy(panel_);
  g_object_unref(panel_);
}

void OptionMenu::log(const std::string& line) {
  if (env_.log) {
    env_.log(line);
  } else {
    foundation::SystemLog::write(line);
  }
}

GtkWindow* OptionMenu::hostWindow() const {
  // For a widget outside a window GTK returns the topmost ancestor, which can be the panel itself;
  // hence both tests before the cast.
  GtkWidget* toplevel = gtk_widget_get_toplevel(panel_);
  return GTK_IS_WINDOW(toplevel) && gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

std::string OptionMenu::programDir() const {
  if (!env_.program_dir.empty()) return env_.program_dir;
  std::error_code error;
  // The error_code overload does not throw; a failed read gives an empty folder, which
  // updateUsersCliPath reports as a missing client.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : program.parent_path().string();
}

void OptionMenu::viewWillAppear() {
  gtk_widget_show(install_button_);
  if (!env_.facade) return;
  env_.facade->getVersion([owner = std::weak_ptr<OptionMenu*>(self_)](const client::Version& version) {
    std::shared_ptr<OptionMenu*> self = owner.lock();
    if (!self) return;
    const std::string text = "Version " + std::to_string(version.maj) + "." + std::to_string(version.min) + "." +
                             std::to_string(version.bug) + "." + std::to_string(version.build);
    gtk_label_set_text(GTK_LABEL((*self)->version_label_), text.c_str());
  });
}

void OptionMenu::generateLogs() {
  GtkWindow* window = hostWindow();
  if (!window) {
    log("Current window unavailable for sending logs.");
    return;
  }
  Json::Value message(Json::objectValue);
  message["commandMessage"] = "getSystemExtensionLogs";
  if (env_.facade) env_.facade->sendMessageToExtension(Compact(message), false);
  log_requests_.push_back(std::make_unique<LogRequest>(window));
}

void OptionMenu::extensionLogsReceived(const std::string& object) {
  // One answer serves the oldest request, so that each request's answer is handled once
  // however many requests wait.
  if (log_requests_.empty()) return;
  // The request is taken off before the text is parsed, so an unreadable answer still uses up its
  // request and the next answer goes to the next window.
  std::unique_ptr<LogRequest> request = std::move(log_requests_.front());
  log_requests_.pop_front();
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value answer;
  if (!reader->parse(object.data(), object.data() + object.size(), &answer, nullptr)) return;
  if (!answer.isObject() || !answer["logs"].isString()) return;
  // Gives a strong reference, or null when the window has been destroyed. The handler then gets
  // null, and otherwise the reference is released after the call.
  auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&request->window_ref));
  if (env_.handleExtensionLogs) env_.handleExtensionLogs(window, answer["logs"].asString());
  if (window) g_object_unref(window);
}

void OptionMenu::updateUsersCliPath() {
  const std::string dir = programDir();
  const std::string cli = dir + "/" + kCliName;
  if (dir.empty() || !g_file_test(cli.c_str(), G_FILE_TEST_IS_REGULAR)) {
    log(std::string(kCliName) + " not found in the app bundle.");
    return;
  }
  std::optional<std::string> shell;
  // A supplied shellVariable replaces the environment: when it returns nullopt, SHELL is not
  // consulted and the command builder picks its default.
  if (env_.shellVariable) {
    shell = env_.shellVariable();
  } else if (const char* value = std::getenv("SHELL")) {
    shell = std::string(value);
  }
  // With the folder /opt/b and the shell /bin/bash the file is ~/.bashrc, and the command's PATH
  // line is PATH='/opt/b'":$PATH".
  const CliInstallCommand install = BuildCliInstallCommand(dir, shell);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_clear(clipboard);
  gtk_clipboard_set_text(clipboard, install.command.c_str(), static_cast<gint>(install.command.size()));

  // The dialog is built from the main loop, after this click handler's work; shell_file is copied
  // because `install` ends with the function.
  RunOnDefaultContext([owner = std::weak_ptr<OptionMenu*>(self_), shell_file = install.shell_file] {
    if (owner.expired()) return;
    GtkWidget* alert = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                              "Add Brevanto CLI to Your PATH");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(alert),
        "We’ve copied a command to your clipboard that adds the folder of brevanto_cli to your PATH in:\n  %s\n\n"
        "1. Open Terminal.\n2. Paste the command (Ctrl+Shift+V) and press Enter.\n"
        "3. Close and reopen your Terminal (or open a new tab) to start using brevanto_cli.",
        shell_file.c_str());
    gtk_dialog_add_button(GTK_DIALOG(alert), "OK", GTK_RESPONSE_OK);
    g_signal_connect(alert, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(alert);
  });
}

void OptionMenu::clearSettings() {
  GtkWindow* window = hostWindow();
  GtkWidget* alert = gtk_message_dialog_new(window, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                            "Clear Settings");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", "Would you like to clear settings?");
  gtk_dialog_add_button(GTK_DIALOG(alert), "Cancel", kCancelResponse);
  gtk_dialog_add_button(GTK_DIALOG(alert), "Clear Settings", kClearResponse);
  g_signal_connect_data(
      alert, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
        // Copied before the dialog is destroyed, because `data` belongs to the signal connection
        // and goes away with it.
        auto owner = *static_cast<std::weak_ptr<OptionMenu*>*>(data);
        gtk_widget_destroy(GTK_WIDGET(dialog));
        std::shared_ptr<OptionMenu*> self = owner.lock();
        // Only the Clear Settings button gets past this; Cancel and closing the dialog's window
        // end here with nothing posted or cleared.
        if (!self || response != kClearResponse) return;
        OptionMenu& menu = **self;
        foundation::NotificationCenter& center =
            menu.env_.center ? *menu.env_.center : foundation::NotificationCenter::Default();
        // Posted before the wipe is asked for, and also when no clearSettings callback was
        // supplied.
        center.Post(notification::kClearLocalUiState);
        if (!menu.env_.clearSettings) return;
        menu.env_.clearSettings([] {}, [owner](const std::string& title, const std::string& message) {
          std::shared_ptr<OptionMenu*> self = owner.lock();
          if (!self) return;
          Json::Value prompt(Json::objectValue);
          prompt["title"] = title;
          prompt["msg"] = message;
          // The host window is looked up when the failure arrives. If the panel is in no window by
          // then, showAlert shows nothing.
          Prompts::showAlert((*self)->hostWindow(), Compact(prompt), (*self)->env_.crash_reporter);
        });
      }),
      new std::weak_ptr<OptionMenu*>(self_),
      +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<OptionMenu*>*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(alert);
}

void OptionMenu::quit() {
  if (env_.quit) env_.quit();
}

}  // namespace brevanto::desktop
