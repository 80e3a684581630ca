// The web engine's start-up report of its graphics set-up, and its failed try at a GL context
// when the window draws in software, stay off the console and app.log; every other message
// still goes through.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include "platform/qt_window.h"

namespace orvane {
namespace {

QStringList g_seen;

void record(QtMsgType, const QMessageLogContext& context, const QString& message) {
  g_seen << QString::fromUtf8(context.category ? context.category : "") + ": " + message;
}

TEST(WebEngineReport, OnlyTheKnownReportIsDropped) {
  // Debug output of every category on, as a user's own logging rules may ask.
  QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
  qInstallMessageHandler(record);
  filter_web_engine_report();
  filter_web_engine_report();  // once is enough; twice changes nothing

  const QLoggingCategory report("qt.webenginecontext");
  const QLoggingCategory other("qt.webengine.other");
  qCDebug(report, "GL Type: desktop");
  qCInfo(report, "Init Parameters:");
  qCWarning(report, "a real problem");
  qCDebug(other, "kept");
  qWarning("plain warning");
  // The web engine's own try at a GL context while the window draws in software.
  qWarning(
      "QXcbIntegration: Cannot create platform OpenGL context, neither GLX nor EGL are "
      "enabled");

  EXPECT_EQ(g_seen, (QStringList{"qt.webenginecontext: a real problem", "qt.webengine.other: kept",
                                 "default: plain warning"}));
  qInstallMessageHandler(nullptr);
}

}  // namespace
}  // namespace orvane
