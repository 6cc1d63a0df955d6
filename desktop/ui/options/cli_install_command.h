#ifndef DESKTOP_UI_OPTIONS_CLI_INSTALL_COMMAND_H_
#define DESKTOP_UI_OPTIONS_CLI_INSTALL_COMMAND_H_

#include <optional>
#include <string>

namespace brevanto::desktop {

// The shell command that the option menu puts on the clipboard: pasted into the user's
// shell, it adds the command-line client's folder to the shell file once and to the PATH of
// that shell at once. The folder is quoted for the shell wherever it appears, so no
// character of it (a quote, "$", a backtick) can change what the command does.
struct CliInstallCommand {
  // "~/.bashrc" or "~/.zshrc", with the "~" left for the shell to expand.
  std::string shell_file;
  std::string command;
};

// `shell` is the user's $SHELL (nullopt when unset): a shell whose path names bash gets
// ~/.bashrc (terminals start non-login shells, and a new ~/.bash_profile would stop bash
// reading ~/.profile), any other ~/.zshrc.
CliInstallCommand BuildCliInstallCommand(const std::string& directory, const std::optional<std::string>& shell);

// `text` as one POSIX shell word in single quotes ("'" becomes "'\''").
std::string ShellQuote(const std::string& text);

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_OPTIONS_CLI_INSTALL_COMMAND_H_
