#pragma once
// The one object the page talks to over the web channel. invoke() runs each call on a thread
// of its own (a dialog or a long command blocks only that thread) and answers with the
// resolved signal on the GUI thread.
#include <QObject>
#include <QString>
#include <functional>
#include <string>

#include "platform/qt_window.h"

namespace orvane {

class QtBridge : public QObject {
  Q_OBJECT
 public:
  explicit QtBridge(BridgeHandler handler, QObject* parent = nullptr);

 public slots:
  void invoke(int callId, const QString& method, const QString& argsJson);

 signals:
  void resolved(int callId, const QString& resultJson);

 private:
  BridgeHandler handler_;
};

}  // namespace orvane
