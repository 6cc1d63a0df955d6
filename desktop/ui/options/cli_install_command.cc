#include "desktop/ui/options/cli_install_command.h"

namespace brevanto::desktop {

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

CliInstallCommand BuildCliInstallCommand(const std::string& directory, const std::optional<std::string>& shell) {
  CliInstallCommand result;
  const std::string shell_path = shell.value_or("/bin/zsh");
  result.shell_file = shell_path.find("bash") != std::string::npos ? "~/.bashrc" : "~/.zshrc";
  // The line that the shell file gets, itself quoted for the shell that reads the file.
  const std::string path_line = "PATH=" + ShellQuote(directory) + "\":$PATH\"";
  // The file is tested for that exact line, so a second paste adds nothing; printf, not
  // echo, because zsh's echo would read backslashes in the folder's name.
  result.command = "if ! grep -qF -- " + ShellQuote(path_line) + " " + result.shell_file + " 2>/dev/null; then\n" +
                   "    printf '%s\\n' '# Brevanto CLI' " + ShellQuote(path_line) + " 'export PATH' >> " +
                   result.shell_file + "\n" + "fi\n" + path_line + "\n" + "export PATH\n" + "source " +
                   result.shell_file;
  return result;
}

}  // namespace brevanto::desktop
