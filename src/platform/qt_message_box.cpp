/*
 * Builds and runs a modal QMessageBox. qt_message_box puts the box on the GUI thread. It runs the
 * box directly when already there, or through a blocking queued call that holds the caller until
 * the box is answered.
 */
#include "platform/qt_message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QThread>
#include <stdexcept>

namespace orvane {

namespace {

std::optional<int> show_box(QWidget* parent, const std::string& kind, const std::string& title,
                            const std::string& message, const std::vector<std::string>& buttons,
                            const std::optional<std::filesystem::path>& icon) {
  QMessageBox box(parent);
  box.setWindowTitle(QString::fromStdString(title));
  // Plain text keeps markup in the message from being rendered as rich text.
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(message));
  QMessageBox::Icon std_icon = QMessageBox::Information;
  if (kind == "critical") std_icon = QMessageBox::Warning;
  if (kind == "error") std_icon = QMessageBox::Critical;
  if (kind == "confirm") std_icon = QMessageBox::Question;
  box.setIcon(std_icon);
  // A file that does not load as a pixmap leaves the standard icon. A loaded one is fitted into
  // 64×64 keeping its aspect.
  if (kind != "critical" && icon) {
    const QPixmap pix(QString::fromStdString(icon->string()));
    if (!pix.isNull())
      box.setIconPixmap(pix.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  // The index of each button is its position in `buttons`. For example, {"Retry", "Cancel"} makes
  // Retry the default and Cancel the Escape answer, returning 1. A single button is both.
  std::vector<QPushButton*> made;
  for (std::size_t i = 0; i < buttons.size(); ++i)
    made.push_back(box.addButton(QString::fromStdString(buttons[i]),
                                 i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
  if (!made.empty()) {
    box.setDefaultButton(made.front());
    box.setEscapeButton(made.back());
  }
  box.exec();
  // A click on anything not in `made` yields none.
  for (std::size_t i = 0; i < made.size(); ++i)
    if (box.clickedButton() == made[i]) return static_cast<int>(i);
  return std::nullopt;
}

}  // namespace

std::optional<int> qt_message_box(const std::function<QWidget*()>& parent, const std::string& kind,
                                  const std::string& title, const std::string& message,
                                  const std::vector<std::string>& buttons,
                                  const std::optional<std::filesystem::path>& icon) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) throw std::runtime_error("no GUI application");
  // The references it captures stay valid across threads because the caller blocks until the
  // lambda has run.
  auto run = [&] {
    return show_box(parent ? parent() : nullptr, kind, title, message, buttons, icon);
  };
  // On the GUI thread itself the box runs its own nested loop.
  if (QThread::currentThread() == app->thread()) return run();
  std::optional<int> answer;
  QMetaObject::invokeMethod(
      app, [&] { answer = run(); }, Qt::BlockingQueuedConnection);
  return answer;
}

}  // namespace orvane
