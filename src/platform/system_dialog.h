#pragma once
// The system's own dialog box, for when the page cannot show a dialog: on Windows a task dialog,
// and a plain message box when the task dialog cannot be shown. Other systems show their boxes
// through the window's toolkit; there the call throws.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

struct SystemDialog {
  std::string kind = "info";  // "critical" shows the system's warning icon
  std::string title;
  std::string message;
  std::vector<std::string> buttons;           // left to right; the first is the default
  std::optional<std::filesystem::path> icon;  // an icon file, shown unless the kind has its own
  const void* parent = nullptr;               // the native window, when there is one
  // An error box: the system's error icon and its own OK button in place of `buttons`.
  bool error_box = false;
};

// Blocks until the box is answered: the index of the chosen button, or none when it was closed
// without a choice. A plain message box, shown when the task dialog fails, counts as answered
// with the first button.
std::optional<int> show_system_dialog(const SystemDialog& dialog);

}  // namespace orvane
