#ifndef DESKTOP_UI_APP_COMPOSITION_H_
#define DESKTOP_UI_APP_COMPOSITION_H_

#include <functional>
#include <memory>

namespace brevanto::desktop {

class AppDelegate;

// The desktop application's pieces, made and joined once, at the launch of the process that
// runs the shell: the client facade and the settings store, the notification service with
// its news feed and engine-event notices, the maintenance object, the permission flow, the
// browser sign-in, the option menu, the web view host, the windows and the shell's delegate.
// Everything lives as long as the process. GTK thread, after gtk_init.
class AppComposition {
 public:
  struct Environment {
    // Lets the application end (after the shell's quit hold).
    std::function<void()> terminate;
  };

  explicit AppComposition(Environment environment);
  ~AppComposition();
  AppComposition(const AppComposition&) = delete;
  AppComposition& operator=(const AppComposition&) = delete;

  // Makes and joins the pieces, then lets the shell finish the launch.
  void launch();
  // Null before launch().
  AppDelegate* delegate() const;

 private:
  struct Parts;
  void startServices();

  Environment env_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_APP_COMPOSITION_H_
