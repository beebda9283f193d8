// The Quorvane program: the desktop console, and (started by the console itself) an account worker process.
#include "console/console_app.h"

int main(int argc, char** argv) {
    // Worker processes re-run this executable and must leave here, before anything of Qt exists.
    // TODO(worker-entry): `if (auto code = qv::maybe_run_worker(argc, argv)) return *code;` when publishing/ has it.
    return qv::run_console(argc, argv);
}
