#pragma once
// A fresh working folder for the legacy window: the process changes into it (the window resolves every file
// against the working folder), HOME points inside it (the local secret key), the prompter records and answers,
// and the endpoints are the compiled defaults unless a test sets others.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "core/base/endpoints.h"
#include "tests/support/recording_prompter.h"

namespace qv::testing {

class LegacyWindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        previous_dir_ = std::filesystem::current_path();
        dir = std::filesystem::temp_directory_path() /
              ("legacy_window_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "ini");
        std::filesystem::create_directories(dir / "home");
        std::filesystem::current_path(dir);
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        set_endpoints(Endpoints{});
        previous_prompter_ = set_prompter(std::make_unique<RecordingPrompter>(&shown, &answers));
    }
    void TearDown() override {
        set_prompter(std::move(previous_prompter_));
        std::filesystem::current_path(previous_dir_);
        std::filesystem::remove_all(dir);
    }

    static void write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Processes events until `done` holds or the time is up; answers whether it held.
    static bool wait_for(const std::function<bool()>& done, int ms = 10000) {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > ms) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    std::filesystem::path dir;
    std::vector<Prompt> shown;
    std::deque<QMessageBox::StandardButton> answers;

private:
    std::filesystem::path previous_dir_;
    std::unique_ptr<Prompter> previous_prompter_;
};

}  // namespace qv::testing
