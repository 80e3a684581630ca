#include "platform/qt_bridge.h"

#include <QMetaObject>
#include <QPointer>
#include <thread>
#include <utility>

namespace orvane {

QtBridge::QtBridge(BridgeHandler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

void QtBridge::invoke(int callId, const QString& method, const QString& argsJson) {
  // Detached: a page command may block for minutes (a dialog, the wait for the firmware) and the
  // process ends under it when the window closes; nothing may wait for it. The bridge lives as
  // long as the process (it is never deleted), so a worker that finishes after the window is
  // gone still posts to a valid object.
  std::thread([this, callId, m = method.toStdString(), a = argsJson.toStdString()] {
    std::string result;
    try {
      result = handler_(m, a);
    } catch (...) {
      result = R"({"ok":false,"error":"internal error"})";
    }
    const QString text = QString::fromStdString(result);
    QMetaObject::invokeMethod(
        this, [this, callId, text] { emit resolved(callId, text); }, Qt::QueuedConnection);
  }).detach();
}

}  // namespace orvane
