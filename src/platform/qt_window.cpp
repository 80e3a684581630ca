/*
 * Qt implementation of the GUI application and the page window. QtGui sets the environment,
 * creates the QApplication and runs its loop, starting the startup function on a detached thread.
 * QtPageWindow builds a frameless widget around a web view whose page gets qwebchannel.js injected
 * and a QtBridge registered as "bridge". Window state lives in a shared Impl: signal handlers hold
 * it weakly, posted tasks hold it strongly, so a queued task keeps it alive. Methods usable from
 * any thread post work to the GUI thread. choose_folder, open_url and message_box wait for the
 * result, and scripts sent before the page loads are replayed from a backlog.
 */
#include "platform/qt_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QMetaObject>
#include <QPointer>
#include <QShowEvent>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/qt_bridge.h"
#include "platform/qt_message_box.h"
#include "platform/this_process.h"

namespace orvane {

namespace {

// Null before the QApplication exists or after it is gone; callers treat null as no GUI.
QCoreApplication* gui_app() {
  return QCoreApplication::instance();
}

// Runs `fn` on the GUI thread, after everything posted before it.
template <class F>
void post_to_gui(F&& fn) {
  // Without an application the task is dropped unrun.
  if (QCoreApplication* app = gui_app())
    QMetaObject::invokeMethod(app, std::forward<F>(fn), Qt::QueuedConnection);
}

bool on_gui_thread() {
  return gui_app() != nullptr && QThread::currentThread() == gui_app()->thread();
}

// The top-level window: reports each time it is shown, and hands a close request of the window
// manager to the program instead of hiding (the process would go on unseen).
class ShellWidget : public QWidget {
 public:
  // Called after every show event, not only the first.
  std::function<void()> shown;
  std::function<void()> close_requested;

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (shown) shown();
  }
  // With no hook the close goes through normally. With one, the close is ignored and the hook
  // decides what happens.
  void closeEvent(QCloseEvent* event) override {
    if (!close_requested) {
      QWidget::closeEvent(event);
      return;
    }
    event->ignore();
    close_requested();
  }
};

QtMessageHandler g_previous_handler = nullptr;

// Drops debug and info messages of category qt.webenginecontext and the xcb GL context warning;
// every other message goes to the handler that was installed before.
void drop_web_engine_report(QtMsgType type, const QMessageLogContext& context,
                            const QString& message) {
  const bool report = (type == QtDebugMsg || type == QtInfoMsg) && context.category != nullptr &&
                      std::strcmp(context.category, "qt.webenginecontext") == 0;
  // The web engine asks for a GL context at start even when the window draws in software.
  const bool no_gl = type == QtWarningMsg &&
                     message.startsWith(QLatin1String("QXcbIntegration: Cannot create platform "
                                                      "OpenGL context"));
  if (!report && !no_gl && g_previous_handler != nullptr)
    g_previous_handler(type, context, message);
}

const char* termination_text(QWebEnginePage::RenderProcessTerminationStatus status) {
  switch (status) {
    case QWebEnginePage::CrashedTerminationStatus:
      return "crashed";
    case QWebEnginePage::KilledTerminationStatus:
      return "was killed";
    case QWebEnginePage::AbnormalTerminationStatus:
      return "ended abnormally";
    // Covers the normal end and any other status.
    default:
      return "ended";
  }
}

}  // namespace

// -------------------------------------------------------------------------------------------
// GUI application

struct QtGui::Impl {
  std::unique_ptr<QApplication> app;
};

// Must run before QtGui is constructed, since that constructor reads QT_QUICK_BACKEND and the web
// engine reads its flags when it starts.
void QtGui::prepare_environment(const std::function<void(const std::string&)>& console) {
  if (running_as_superuser()) {
    // Chromium refuses to start its sandbox as root.
    set_environment("QTWEBENGINE_DISABLE_SANDBOX", "1", true);
    if (console) console("(web engine sandbox disabled: running as root )");
  }
  // The page is flat HTML: drawn and composed in software it needs no GL driver, whose load
  // (Mesa's software one: some 40 MB) would be the largest part of the window's memory. A
  // QT_QUICK_BACKEND of the user's own brings GL back.
  set_environment("QT_QUICK_BACKEND", "software", false);
  // Only when the software backend is in effect. The flag is appended once: "--foo" becomes "--foo
  // --disable-gpu", and flags already holding it stay as they are.
  if (std::strcmp(std::getenv("QT_QUICK_BACKEND"), "software") == 0) {
    set_environment("QT_XCB_GL_INTEGRATION", "none", false);
    const char* given = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    std::string flags = given != nullptr ? given : "";
    if (flags.find("--disable-gpu") == std::string::npos)
      flags += flags.empty() ? "--disable-gpu" : " --disable-gpu";
    set_environment("QTWEBENGINE_CHROMIUM_FLAGS", flags, true);
  }
  filter_web_engine_report();
}

void filter_web_engine_report() {
  static std::once_flag once;
  // call_once records the earlier handler just once, so the filter never ends up forwarding to
  // itself.
  std::call_once(once, [] { g_previous_handler = qInstallMessageHandler(drop_web_engine_report); });
}

// Application attributes must be set before the QApplication exists.
QtGui::QtGui(int& argc, char** argv) : impl_(std::make_unique<Impl>()) {
  // Only a GL scene graph shares its contexts with the web engine.
  if (qgetenv("QT_QUICK_BACKEND") != "software")
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // argc is passed by reference because QApplication keeps using it.
  impl_->app = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName("Orvane Updater");
  // The GUI loop ends when the window is destroyed, also with the inspector still open.
  QApplication::setQuitOnLastWindowClosed(false);
}

QtGui::~QtGui() = default;

void QtGui::set_icon(const std::filesystem::path& icon) {
  QApplication::setWindowIcon(QIcon(QString::fromStdString(icon.string())));
}

// The zero-delay timer fires only once exec is running, so startup begins inside the loop. exec
// returns when destroy calls quit.
int QtGui::run(std::function<void()> startup) {
  QTimer::singleShot(0, impl_->app.get(), [startup = std::move(startup)] {
    // Detached: the boot may sit in a dialog or a download when the window closes, and the
    // process ends under it.
    if (startup) std::thread(startup).detach();
  });
  return impl_->app->exec();
}

// -------------------------------------------------------------------------------------------
// Window

struct QtPageWindow::Impl {
  // QPointers become null once Qt deletes the objects, which the posted tasks check.
  QPointer<ShellWidget> widget;
  QPointer<QWebEngineView> view;
  QPointer<QWebEngineView> inspector;
  // Read from any thread; true from the end of construction until destroy.
  std::atomic<bool> exists{false};
  // The widget's winId, set on each show and reset to 0 by destroy.
  std::atomic<std::uintptr_t> native{0};
  // GUI thread only.
  bool loaded = false;
  std::vector<QString> backlog;
  std::function<void(bool)> load_hook;
  std::function<void()> shown_hook;
  std::function<void(const std::string&, int)> gone_hook;
  QUrl page_url;
};

QtPageWindow::QtPageWindow(const WindowOptions& o, BridgeHandler handler)
    : impl_(std::make_shared<Impl>()) {
  // Throws before creating any widget when off the GUI thread or when the channel script resource
  // is missing.
  if (!on_gui_thread()) throw std::logic_error("the window is created on the GUI thread");

  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!channel_js.open(QIODevice::ReadOnly))
    throw std::runtime_error("qwebchannel.js is missing from the Qt resources");

  auto* widget = new ShellWidget;
  widget->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  widget->setWindowTitle(QString::fromStdString(o.title));
  widget->setFixedSize(o.width, o.height);
  // Used both for the palette of an opaque window and for the page background.
  const QColor background(QString::fromStdString(o.background));
  if (o.transparent) {
    widget->setAttribute(Qt::WA_TranslucentBackground);
  } else {
    QPalette pal = widget->palette();
    pal.setColor(QPalette::Window, background);
    widget->setPalette(pal);
    widget->setAutoFillBackground(true);
  }
  if (o.icon) widget->setWindowIcon(QIcon(QString::fromStdString(o.icon->string())));

  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QWebEngineView(widget);
  // Off the record: nothing of a run is kept on disk by the web engine.
  auto* profile = new QWebEngineProfile(widget);
  auto* page = new QWebEnginePage(profile, view);
  view->setPage(page);
  page->setBackgroundColor(o.transparent ? QColor(Qt::transparent) : background);
  if (!o.debug) view->setContextMenuPolicy(Qt::NoContextMenu);
  layout->addWidget(view);

  // Injected at document creation in the main world, so QWebChannel is defined before the page's
  // own scripts run; top frame only.
  QWebEngineScript script;
  script.setName(QStringLiteral("qwebchannel"));
  script.setSourceCode(QString::fromUtf8(channel_js.readAll()));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);

  // Never deleted: call threads may still answer through it after the window is gone.
  auto* bridge = new QtBridge(std::move(handler));
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("bridge"), bridge);
  page->setWebChannel(channel);

  // Connections hold the Impl weakly, so they never keep it alive and do nothing once it is gone.
  std::weak_ptr<Impl> weak = impl_;
  QObject::connect(page, &QWebEnginePage::loadStarted, page, [weak] {
    if (auto impl = weak.lock()) impl->loaded = false;
  });
  // The backlog is moved out before replay. For example, three eval_js calls before loading run in
  // order after a successful load, and are discarded if the load fails.
  QObject::connect(page, &QWebEnginePage::loadFinished, page, [weak, page](bool ok) {
    auto impl = weak.lock();
    if (!impl) return;
    impl->loaded = ok;
    auto backlog = std::move(impl->backlog);
    impl->backlog.clear();
    if (ok)
      for (const auto& code : backlog) page->runJavaScript(code);
    if (impl->load_hook) impl->load_hook(ok);
  });
  QObject::connect(page, &QWebEnginePage::renderProcessTerminated, page,
                   [weak](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                     auto impl = weak.lock();
                     // A renderer that ends with the window (closing) is no news.
                     if (!impl || !impl->exists.load()) return;
                     impl->loaded = false;
                     if (impl->gone_hook) impl->gone_hook(termination_text(status), code);
                   });
  // The native handle is refreshed on each show.
  widget->shown = [weak, widget] {
    auto impl = weak.lock();
    if (!impl) return;
    impl->native = static_cast<std::uintptr_t>(widget->winId());
    if (impl->shown_hook) impl->shown_hook();
  };

  // The inspector is a separate top-level view with no parent, shown by show() and deleted by
  // destroy.
  if (o.debug) {
    auto* inspector = new QWebEngineView;
    inspector->setWindowTitle(QStringLiteral("Inspector — ") + widget->windowTitle());
    inspector->resize(1000, 700);
    page->setDevToolsPage(inspector->page());
    impl_->inspector = inspector;
  }

  impl_->widget = widget;
  impl_->view = view;
  impl_->exists = true;
  impl_->page_url = QUrl::fromLocalFile(QString::fromStdString(o.page.string()));
  view->setUrl(impl_->page_url);
}

QtPageWindow::~QtPageWindow() = default;

void QtPageWindow::on_load_finished(std::function<void(bool)> hook) {
  impl_->load_hook = std::move(hook);
}
void QtPageWindow::on_shown(std::function<void()> hook) {
  impl_->shown_hook = std::move(hook);
}

// Unlike eval_js, these setters write directly instead of posting to the GUI thread.
void QtPageWindow::on_close_requested(std::function<void()> hook) {
  if (impl_->widget) impl_->widget->close_requested = std::move(hook);
}
void QtPageWindow::on_render_process_gone(std::function<void(const std::string&, int)> hook) {
  impl_->gone_hook = std::move(hook);
}

void QtPageWindow::show() {
  if (impl_->widget) impl_->widget->show();
  if (impl_->inspector) impl_->inspector->show();
}

bool QtPageWindow::exists() const {
  return impl_->exists.load();
}

// True means queued, not run. exists is checked again on the GUI thread because destroy may run in
// between.
bool QtPageWindow::eval_js(const std::string& code) {
  if (!impl_->exists.load() || gui_app() == nullptr) return false;
  post_to_gui([impl = impl_, script = QString::fromStdString(code)] {
    if (!impl->exists.load() || !impl->view) return;
    if (impl->loaded)
      impl->view->page()->runJavaScript(script);
    else
      impl->backlog.push_back(script);
  });
  return true;
}

void QtPageWindow::destroy() {
  // exchange lets only the first call proceed. exists turns false at once, so eval_js and the
  // renderer handler stop before the widgets are deleted.
  if (!impl_->exists.exchange(false)) return;
  impl_->native = 0;
  post_to_gui([impl = impl_] {
    if (impl->inspector) impl->inspector->deleteLater();
    if (impl->widget) {
      impl->widget->hide();
      impl->widget->deleteLater();
    }
    impl->backlog.clear();
    // Ends the loop, so run returns.
    QCoreApplication::quit();
  });
}

// No exists check: after deletion the QPointer is null and nothing happens.
void QtPageWindow::minimize() {
  post_to_gui([impl = impl_] {
    if (impl->widget) impl->widget->showMinimized();
  });
}

void QtPageWindow::reload() {
  post_to_gui([impl = impl_] {
    if (impl->exists.load() && impl->view) impl->view->setUrl(impl->page_url);
  });
}

void QtPageWindow::start_system_move(std::function<void(const std::string&)> note) {
  post_to_gui([impl = impl_, note = std::move(note)] {
    if (!impl->exists.load() || !impl->widget) return;
    QWindow* handle = impl->widget->windowHandle();
    // The note is called on the GUI thread.
    if ((handle == nullptr || !handle->startSystemMove()) && note)
      note("(window move skipped: the window system did not start it )");
  });
}

// 0 before the first show and after destroy.
NativeWindow QtPageWindow::native_window() const {
  return reinterpret_cast<NativeWindow>(impl_->native.load());
}

std::optional<int> QtPageWindow::message_box(const std::string& kind, const std::string& title,
                                             const std::string& message,
                                             const std::vector<std::string>& buttons,
                                             const std::optional<std::filesystem::path>& icon) {
  // The parent is looked up on the GUI thread; after destroy the box has no parent.
  return qt_message_box(
      [impl = impl_]() -> QWidget* { return impl->exists.load() ? impl->widget.data() : nullptr; },
      kind, title, message, buttons, icon);
}

namespace {

// Runs `fn` on the GUI thread and waits for it; on the GUI thread itself it runs at once.
template <class F>
void run_on_gui_and_wait(F&& fn) {
  QCoreApplication* app = gui_app();
  if (app == nullptr) throw std::runtime_error("no GUI application");
  // A blocking queued call into the GUI thread's own loop would never return, so it runs inline.
  if (on_gui_thread()) {
    fn();
  } else {
    QMetaObject::invokeMethod(app, std::forward<F>(fn), Qt::BlockingQueuedConnection);
  }
}

}  // namespace

std::optional<std::filesystem::path> QtPageWindow::choose_folder(const std::string& title) {
  QString chosen;
  run_on_gui_and_wait([&, impl = impl_] {
    QWidget* parent = impl->exists.load() ? impl->widget.data() : nullptr;
    chosen = QFileDialog::getExistingDirectory(parent, QString::fromStdString(title));
  });
  // A cancelled dialog gives an empty string, returned as none.
  if (chosen.isEmpty()) return std::nullopt;
  return std::filesystem::path(chosen.toStdString());
}

void QtPageWindow::open_url(const std::string& url) {
  bool opened = false;
  run_on_gui_and_wait(
      [&] { opened = QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); });
  // Throws when Qt reports that no handler opened the URL.
  if (!opened) throw std::runtime_error("the system did not open " + url);
}

}  // namespace orvane
