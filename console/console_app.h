#pragma once
// The console's start after the worker check: name repair, runtime assets, the application with its icon and
// style sheet, the main window, the event loop.

#include <functional>

namespace qv {

// `first_shown` (for measurements) runs once the event loop has turned after the window was shown.
int run_console(int argc, char** argv, std::function<void()> first_shown = {});

}  // namespace qv
