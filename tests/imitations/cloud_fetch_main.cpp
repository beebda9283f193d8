// Fetches one cloud material item into the cache, as an account worker does: used by tests to run several
// downloads of one item in separate processes at once.
// Usage: imitation_cloud_fetch <app_dir> <item JSON> <CA file>
#include <iostream>

#include "core/workbooks/cloud_video_client.h"
#include "core/base/endpoints.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: imitation_cloud_fetch <app_dir> <item JSON> <CA file>\n";
        return 2;
    }
    try {
        qv::Endpoints e;
        e.ca_file = argv[3];
        qv::set_endpoints(e);
        auto item = qv::CloudMaterialItem::from_json(nlohmann::ordered_json::parse(argv[2]));
        qv::CloudVideoClient client(std::string("https://127.0.0.1/prod-api/apis"));
        std::cout << client.ensure_cached(argv[1], item).string() << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
