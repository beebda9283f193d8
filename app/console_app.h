#pragma once
// The console's start after the worker check: name repair, runtime assets, the application with its icon and
// style sheet, the shared context, the pages, the main window, the event loop. This is the one place that makes
// the console's services and pages.
#include "console/main_window.h"

namespace qv {

class ConsoleContext;

// The pages behind "账号中心" .. "系统设置", each made over the context it needs: the account page's frame
// and title-only pages for every page whose part of the console is not there yet.
ConsolePages make_console_pages(ConsoleContext& context);

// With QUORVANE_EXIT_WHEN_SHOWN set (start-time measurements) it prints "shown" and ends once the event loop has
// turned after the window was shown.
int run_console(int argc, char** argv);

}  // namespace qv
