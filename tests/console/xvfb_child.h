#pragma once
// Runs this test program again inside xvfb-run on a 1920x1080 screen with the xcb platform, for screenshots made on
// a real X server. Returns the child's exit code; its merged output goes to `output`.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include "core/base/app_paths.h"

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

// Child side: makes `install_dir` the console's install folder (and HOME) with the shipped images and no automatic
// update check, as a screenshot of the real window needs it.
inline void prepare_capture_install(const char* install_dir, const char* shipped_assets) {
    namespace fs = std::filesystem;
    set_app_dir(install_dir);
    ::setenv("HOME", install_dir, 1);
    fs::create_directories(assets_dir());
    for (const char* image : {"app_icon.ico", "brand.png", "combo_down_arrow.xpm"})
        fs::copy_file(fs::path(shipped_assets) / image, assets_dir() / image, fs::copy_options::overwrite_existing);
    std::ofstream(assets_dir() / "update_config.json") << R"({"auto_check": false})";
}

}  // namespace qv::testing
