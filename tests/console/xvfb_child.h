#pragma once
// Runs this test program again inside xvfb-run on a 1920x1080 screen with the xcb platform, for screenshots made on
// a real X server. Returns the child's exit code; its merged output goes to `output`.
#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

namespace qv::testing {

inline int run_under_xvfb(const QStringList& child_args, QString* output, int timeout_ms = 120000) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("DISPLAY");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("xvfb-run", QStringList{"-a", "-s", "-screen 0 1920x1080x24", QCoreApplication::applicationFilePath()} +
                                child_args);
    const bool ended = child.waitForFinished(timeout_ms);
    if (output) *output = QString::fromLocal8Bit(child.readAll());
    return ended && child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

}  // namespace qv::testing
