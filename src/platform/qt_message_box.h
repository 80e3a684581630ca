#pragma once
// The native fallback dialog on Qt: a QMessageBox with the caller's buttons, shown on the GUI
// thread while the calling thread waits.
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// Shows the box on the GUI thread and blocks the caller until it is answered: the chosen
// button's index, or none when it was closed without a choice. `parent` is asked on the GUI
// thread (null: centred on the screen). The first button is the default, the last one answers
// Escape. Kinds map to icons: critical → warning, error → critical, confirm → question, others →
// information; an icon file replaces the icon except for critical boxes. Throws when there is
// no GUI application.
std::optional<int> qt_message_box(const std::function<QWidget*()>& parent, const std::string& kind,
                                  const std::string& title, const std::string& message,
                                  const std::vector<std::string>& buttons,
                                  const std::optional<std::filesystem::path>& icon);

}  // namespace orvane
