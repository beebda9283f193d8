#pragma once
// The console's start after the worker check: name repair, runtime assets, the application with its icon and
// style sheet, the main window, the event loop.

namespace qv {

int run_console(int argc, char** argv);

}  // namespace qv
