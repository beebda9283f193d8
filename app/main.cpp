// The Quorvane program: the desktop console, and (started by the console itself) an account worker process.
#include "app/console_app.h"
#include "publishing/worker_entry.h"

int main(int argc, char** argv) {
    // Worker processes re-run this executable and must leave here, before anything of Qt exists.
    int worker_exit_code = 0;
    if (qv::maybe_run_worker(argc, argv, &worker_exit_code)) return worker_exit_code;
    return qv::run_console(argc, argv);
}
