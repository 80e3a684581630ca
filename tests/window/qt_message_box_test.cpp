#include "platform/qt_message_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace orvane {
namespace {

// One GUI application for the whole test program, on a display-less platform.
QApplication& app() {
  static int argc = 1;
  static char name[] = "qt_message_box_test";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform's notes (no runtime folder, no size hints) are not test output.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
      if (type == QtCriticalMsg || type == QtFatalMsg) fprintf(stderr, "%s\n", qPrintable(msg));
    });
    return new QApplication(argc, argv);
  }();
  return *a;
}

struct Seen {
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QStringList buttons;
  QString default_button;
};

// Asks the box from a worker thread (as the program does) while the GUI loop runs here; when the
// box is up, `act` answers it. Returns what the worker got and what the box looked like.
std::pair<std::optional<int>, Seen> ask(const std::string& kind, std::vector<std::string> buttons,
                                        const std::function<void(QMessageBox&)>& act) {
  app();
  Seen seen;
  std::optional<int> result;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    result = qt_message_box(nullptr, kind, "Title", "Message", buttons, std::nullopt);
    done = true;
  });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    poll.stop();
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    for (auto* b : box->buttons()) seen.buttons << b->text();
    if (box->defaultButton()) seen.default_button = box->defaultButton()->text();
    act(*box);
  });
  poll.start(5);
  // The GUI thread's loop, until the worker has its answer (the box runs nested in it).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the box was never answered";
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->reject();
    }
  }
  worker.join();
  return {result, seen};
}

void press_escape(QMessageBox& box) {
  QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(&box, &key);
}

QAbstractButton* button(QMessageBox& box, const QString& text) {
  for (auto* b : box.buttons())
    if (b->text() == text) return b;
  return nullptr;
}

TEST(QtMessageBox, AnswersWithTheClickedButtonsIndex) {
  auto [answer, seen] =
      ask("info", {"Download", "Later"}, [](QMessageBox& box) { button(box, "Later")->click(); });
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(seen.title, "Title");
  EXPECT_EQ(seen.text, "Message");
  EXPECT_EQ(seen.default_button, "Download");
  EXPECT_TRUE(seen.buttons.contains("Download") && seen.buttons.contains("Later"));
  EXPECT_EQ(seen.icon, QMessageBox::Information);

  auto [first, seen2] =
      ask("confirm", {"Ok", "Cancel"}, [](QMessageBox& box) { button(box, "Ok")->click(); });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(seen2.icon, QMessageBox::Question);
}

TEST(QtMessageBox, EscapeChoosesTheLastButtonAndKindsPickIcons) {
  auto [answer, seen] = ask("critical", {"Ok", "Cancel"}, press_escape);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(seen.icon, QMessageBox::Warning);
  auto [ok, seen_error] = ask("error", {"OK"}, press_escape);
  EXPECT_EQ(ok, 0);  // a one-button box has nothing else to answer
  EXPECT_EQ(seen_error.icon, QMessageBox::Critical);
}

}  // namespace
}  // namespace orvane
