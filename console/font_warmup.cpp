#include "console/font_warmup.h"

#include <fontconfig/fontconfig.h>

namespace qv {

FontWarmup::FontWarmup() : thread_([] { FcInit(); }) {}

FontWarmup::~FontWarmup() { join(); }

void FontWarmup::join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace qv
