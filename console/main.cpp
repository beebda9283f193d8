// Entry of the console program. Until the window code lands it only prepares nothing and prints the
// product name, so the run command has something to start.
#include <cstdio>
#include <string>

#include "core/platform_config.h"

int main(int argc, char** argv) {
    std::printf("%s %s\n", std::string(qv::APP_NAME).c_str(), std::string(qv::APP_VERSION).c_str());
    return 0;
}
