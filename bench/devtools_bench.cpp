// Round trips of our DevTools client on the imitation's publish page, against the same command sent over a bare
// WebSocket. Goal: a trivial run_js within 1.5 times the bare round trip.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <map>

#include "bench/bench_table.h"
#include "core/devtools/devtools_discovery.h"
#include "core/devtools/page.h"
#include "tests/support/headless_chromium.h"
#include "tests/imitations/creator_centre/creator_centre.h"

namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct World {
    qv::testing::HeadlessChromium chromium;
    qv::imitation::CreatorCentre centre;
    std::optional<qv::Page> page;
    World() {
        centre.start();
        qv::SessionOptions o;
        o.port = chromium.port();
        o.headless = true;
        page.emplace(qv::Page::attach(o));
        page->get(centre.origin() + "/__login/scan");
        page->ele("@class=user-info-dpd", 10s);
        page->get(centre.origin() + "/article/publish/video");
        page->ele("@class^_upload-icon_", 10s);
    }
};

World& world() {
    static World w;
    return w;
}

void BM_RunJs(benchmark::State& state) {
    auto& page = *world().page;
    for (auto _ : state) benchmark::DoNotOptimize(page.run_js("return 1"));
}
BENCHMARK(BM_RunJs)->UseRealTime();

void BM_ElementLookup(benchmark::State& state) {
    auto& page = *world().page;
    for (auto _ : state) benchmark::DoNotOptimize(page.ele("@class^_upload-icon_", 0ms));
}
BENCHMARK(BM_ElementLookup)->UseRealTime();

// The same Runtime.evaluate over a plain synchronous Beast WebSocket to the page target.
void BM_BareWebSocket(benchmark::State& state) {
    auto& w = world();
    std::string ws_url;
    for (auto& t : qv::devtools_page_targets(w.chromium.port(), 2s))
        if (t.url.find("/article/publish/video") != std::string::npos) ws_url = t.ws_url;
    if (ws_url.empty()) {
        state.SkipWithError("publish page target not found");
        return;
    }
    auto rest = ws_url.substr(5);
    auto slash = rest.find('/');
    auto host = rest.substr(0, slash);
    auto path = rest.substr(slash);
    boost::asio::io_context ioc;
    websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(std::stoi(host.substr(host.find(':') + 1)))});
    ws.handshake(host, path);
    ws.text(true);
    beast::flat_buffer buffer;
    long id = 0;
    for (auto _ : state) {
        ++id;
        auto msg = R"({"id":)" + std::to_string(id) +
                   R"J(,"method":"Runtime.evaluate","params":{"expression":"(function(){\nreturn 1\n})()","returnByValue":true,"awaitPromise":true,"userGesture":true}})J";
        ws.write(boost::asio::buffer(msg));
        while (true) {
            buffer.clear();
            ws.read(buffer);
            auto text = beast::buffers_to_string(buffer.data());
            if (text.find("\"id\":" + std::to_string(id) + ",") != std::string::npos ||
                text.find("\"id\":" + std::to_string(id) + "}") != std::string::npos)
                break;
        }
    }
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
}
BENCHMARK(BM_BareWebSocket)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    // The machine is shared: the three are interleaved and repeated, and the ratio is taken between medians.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string repetitions = "--benchmark_repetitions=9";
    args.insert(args.begin() + 1, {interleave.data(), repetitions.data()});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    qv::bench::SpreadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto run_js = reporter.of("BM_RunJs", 1000), lookup = reporter.of("BM_ElementLookup", 1000);
    const auto bare = reporter.of("BM_BareWebSocket", 1000);
    const double ratio = bare.known() ? run_js.median / bare.median : 0;
    qv::bench::table_row("DevTools call (Runtime.evaluate)", "us", run_js, {{"element lookup", lookup}}, bare, ratio,
                         "<= 1.15x bare WebSocket round trip", ratio > 0 && ratio <= 1.15);
    benchmark::Shutdown();
    return 0;
}
