/*
 * Builds full page addresses from the endpoints in force at the moment of each call, so a later
 * set_endpoints() shows in the next result.
 */
#include "core/base/platform_config.h"

#include "core/base/endpoints.h"

namespace qv {

namespace {
std::string join_origin(const std::string& origin, std::string_view path) {
    // Trailing slashes go because the paths start with one.
    std::string base = origin;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}
}  // namespace

std::string HOME_URL() { return join_origin(endpoints().main_site, HOME_PATH); }
std::string CREATOR_HOME_URL() { return join_origin(endpoints().creator_centre, CREATOR_HOME_PATH); }
std::string CREATOR_PUBLISH_URL() { return join_origin(endpoints().creator_centre, CREATOR_PUBLISH_PATH); }
std::string CREATOR_MANAGE_URL() { return join_origin(endpoints().creator_centre, CREATOR_MANAGE_PATH); }

}  // namespace qv
