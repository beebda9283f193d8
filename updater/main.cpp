// The updater: waits for the console to exit, applies a delta package with backups and rollback, and
// starts the console again.
#include <QApplication>
#include <iostream>

#include "updater/command_line.h"
#include "updater/console_process.h"
#include "updater/display_probe.h"
#include "updater/update_job.h"
#include "updater/update_apply.h"
#include "updater/update_progress_window.h"

int main(int argc, char** argv) {
    const qv::ParsedCommandLine parsed = qv::parse_command_line(argc, argv);
    switch (parsed.outcome) {
        case qv::ParsedCommandLine::Outcome::help:
            std::cout << qv::UPDATER_USAGE << qv::UPDATER_HELP;
            return 0;
        case qv::ParsedCommandLine::Outcome::usage_error:
            std::cerr << qv::UPDATER_USAGE << "\nupdater: error: " << parsed.error << "\n";
            return 2;
        case qv::ParsedCommandLine::Outcome::run:
            break;
    }
    if (!qv::display_available()) {
        // No window can open: do the same job on this thread and report on stderr. The job itself writes the
        // error file on failure.
        int code = 1;
        qv::run_update_job(parsed.options, [&code, &parsed](qv::UpdateEvent event) {
            switch (event.kind) {
                case qv::UpdateEvent::Kind::progress:
                    std::cerr << event.percent << "% " << event.text << "\n";
                    break;
                case qv::UpdateEvent::Kind::error:
                    std::cerr << event.text << "\n";
                    code = 1;
                    break;
                case qv::UpdateEvent::Kind::success:
                    code = 0;
                    try {
                        qv::launch_application(event.text, parsed.options.install_dir);
                    } catch (const std::exception& error) {
                        std::cerr << error.what() << "\n";
                        code = 1;
                    }
                    break;
            }
        });
        return code;
    }
    try {
        QApplication app(argc, argv);
        qv::UpdateProgressWindow window(parsed.options);
        return window.run();
    } catch (const std::exception& error) {
        try {
            qv::write_update_error(parsed.options.install_dir, error.what());
        } catch (const std::exception&) {
        }
        std::cerr << qv::utf8_text(error.what()) << "\n";
        return 1;
    }
}
