// Round trips of our DevTools client on the imitation's publish page, against the same command sent over a bare
// WebSocket. Goal: a trivial run_js within 1.15 times the bare round trip.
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

// A plain synchronous Beast WebSocket: one write, then reads until the reply with the same id.
class BareSocket {
public:
    explicit BareSocket(const std::string& ws_url) : ws_(ioc_) {
        auto rest = ws_url.substr(5);
        auto slash = rest.find('/');
        auto host = rest.substr(0, slash);
        ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(std::stoi(host.substr(host.find(':') + 1)))});
        ws_.handshake(host, rest.substr(slash));
        ws_.text(true);
    }
    ~BareSocket() {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }
    std::string round_trip(const std::string& message, long id) {
        ws_.write(boost::asio::buffer(message));
        const auto key = "\"id\":" + std::to_string(id);
        while (true) {
            buffer_.clear();
            ws_.read(buffer_);
            auto text = beast::buffers_to_string(buffer_.data());
            auto at = text.find(key);
            if (at != std::string::npos && (text[at + key.size()] == ',' || text[at + key.size()] == '}')) return text;
        }
    }

private:
    boost::asio::io_context ioc_;
    websocket::stream<boost::asio::ip::tcp::socket> ws_;
    beast::flat_buffer buffer_;
};

// The message run_js("return 1") sends, byte for byte; `session` empty for a connection to the page itself.
std::string evaluate_message(long id, const std::string& session) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"Runtime.evaluate","params":{"awaitPromise":true,)" +
           R"J("expression":"(function(){\nreturn 1\n})()","returnByValue":true,"userGesture":true})J" +
           (session.empty() ? "}" : R"(,"sessionId":")" + session + "\"}");
}

void time_round_trips(benchmark::State& state, BareSocket& socket, const std::string& session, long id) {
    for (auto _ : state) {
        ++id;
        benchmark::DoNotOptimize(socket.round_trip(evaluate_message(id, session), id));
    }
}

// The same command on the same route as our client: the browser's own WebSocket with a session attached to the
// same tab, so that only the client's own work lies between the two figures.
void BM_BareWebSocket(benchmark::State& state) {
    auto& w = world();
    BareSocket socket(w.chromium.ws_url());
    auto attach = nlohmann::json{{"id", 1},
                                 {"method", "Target.attachToTarget"},
                                 {"params", {{"targetId", w.page->target_id()}, {"flatten", true}}}};
    auto reply = nlohmann::json::parse(socket.round_trip(attach.dump(), 1), nullptr, false);
    auto session = reply.is_object() ? reply["result"].value("sessionId", std::string()) : std::string();
    if (session.empty()) {
        state.SkipWithError("could not attach to the publish page");
        return;
    }
    time_round_trips(state, socket, session, 1);
}
BENCHMARK(BM_BareWebSocket)->UseRealTime();

// The same command on the page's own WebSocket address, where the browser routes no session.
void BM_BarePageWebSocket(benchmark::State& state) {
    auto& w = world();
    std::string ws_url;
    for (auto& t : qv::devtools_page_targets(w.chromium.port(), 2s))
        if (t.id == w.page->target_id()) ws_url = t.ws_url;
    if (ws_url.empty()) {
        state.SkipWithError("publish page target not found");
        return;
    }
    BareSocket socket(ws_url);
    time_round_trips(state, socket, "", 0);
}
BENCHMARK(BM_BarePageWebSocket)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    // The machine is shared: the four are interleaved and repeated, and the ratio is taken between medians.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string repetitions = "--benchmark_repetitions=9";
    args.insert(args.begin() + 1, {interleave.data(), repetitions.data()});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    qv::bench::SpreadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto run_js = reporter.of("BM_RunJs", 1000), lookup = reporter.of("BM_ElementLookup", 1000);
    // The floor is the faster of the two bare routes in this run, so that the route chosen can never flatter us.
    const auto session_socket = reporter.of("BM_BareWebSocket", 1000);
    const auto page_socket = reporter.of("BM_BarePageWebSocket", 1000);
    const bool page_faster =
        page_socket.known() && (!session_socket.known() || page_socket.median < session_socket.median);
    const auto bare = page_faster ? page_socket : session_socket;
    const double ratio = bare.known() ? run_js.median / bare.median : 0;
    qv::bench::table_row("DevTools call (Runtime.evaluate)", "us", run_js,
                         {{"element lookup", lookup},
                          {page_faster ? "bare session WebSocket" : "bare page WebSocket",
                           page_faster ? session_socket : page_socket}},
                         bare, ratio,
                         "<= 1.15x bare WebSocket round trip", ratio > 0 && ratio <= 1.15);
    benchmark::Shutdown();
    return 0;
}
