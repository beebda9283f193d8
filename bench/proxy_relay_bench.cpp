// Relay throughput and concurrency against a real tinyproxy with Basic authentication.
// - 200 MB through relay + tinyproxy against 200 MB straight through tinyproxy (with credentials), one tunnel
//   each; goal: the relay path at least 0.9 times the direct rate.
// - 200 tunnels through relay + tinyproxy held for 10 s, each echoing a message every 200 ms; goal: none dropped
//   or stalled (a round trip slower than 2 s counts as stalled).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_table.h"
#include "core/proxy/proxy_relay.h"
#include "tests/imitations/raw_socket.h"
#include "tests/imitations/upstream_proxies.h"

namespace {

using namespace std::chrono;
namespace t = qv::testing;

// 200 << 20 is 209,715,200 bytes, exactly 200 of the source's 1 MiB blocks. transfer() can
// therefore demand an exact byte count.
constexpr size_t TRANSFER_BYTES = 200ull << 20;
constexpr int TUNNELS = 200;
constexpr auto HOLD = seconds(10);

struct Fixture {
    // Declared before relay, whose initializer reads this proxy's port and credentials; members
    // are built in declaration order.
    t::TinyProxy tiny{"benchuser", "bench-pass"};
    // Streams TRANSFER_BYTES to every connection, then closes.
    t::ScriptedServer source{[](int fd) {
        std::string block(1 << 20, 'q');
        for (size_t sent = 0; sent < TRANSFER_BYTES; sent += block.size())
            if (!t::send_all(fd, block)) return;
    }};
    // Echoes until the peer closes.
    t::ScriptedServer echo{[](int fd) {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            if (!t::send_all(fd, std::string(buffer, static_cast<size_t>(n)))) return;
    }};
    std::string relay = qv::proxy_bridges().endpoint(
        qv::RelayUpstream{"http", "127.0.0.1", tiny.port(), tiny.user(), tiny.password()});
    // The port is whatever follows the last colon, so a colon earlier in the endpoint, such as a
    // scheme's, does not matter.
    int relay_port = std::stoi(relay.substr(relay.rfind(':') + 1));

    std::string basic() const {
        std::string raw = tiny.user() + ":" + tiny.password();
        // The encoded length includes the terminating NUL. The 20 bytes of "benchuser:bench-pass"
        // need 28 characters plus that NUL, so 29 are reserved and the resize below trims to 28;
        // otherwise a NUL would end up inside the request header.
        std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        out.resize(std::strlen(out.c_str()));
        return out;
    }
};

std::unique_ptr<Fixture> g_fixture;

// Built on first use. The benchmarks call this before their timed loop, so starting the servers is
// not measured, and before any client thread exists, so the unguarded check is enough.
Fixture& fixture() {
    if (!g_fixture) g_fixture = std::make_unique<Fixture>();
    return *g_fixture;
}

// Opens a tunnel to 127.0.0.1:target through the proxy at proxy_port; -1 when refused.
int open_tunnel(int proxy_port, int target, const std::string& basic) {
    int fd = t::connect_loopback(proxy_port, 30000);
    if (fd < 0) return -1;
    std::string head = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(target) + "\r\n";
    // An empty basic leaves the header out. The relay path uses this because the relay was given
    // the credentials when its endpoint was made.
    if (!basic.empty()) head += "Proxy-Authorization: Basic " + basic + "\r\n";
    head += "\r\n";
    t::send_all(fd, head);
    std::string reply = t::read_head(fd);
    // The spaces make this match a status such as "HTTP/1.1 200 OK"; a 407 reply closes the
    // socket. On success the caller owns the descriptor and must close it.
    if (reply.find(" 200 ") == std::string::npos) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Both rates are in MiB/s and stay 0 until their benchmark completes, which is how main() knows
// whether there is a pair to compare.
double g_direct_rate = 0;
double g_relay_rate = 0;

void transfer(benchmark::State& state, bool through_relay) {
    Fixture& f = fixture();
    double seconds_total = 0;
    size_t bytes_total = 0;
    for (auto _ : state) {
        // The clock starts before the tunnel is opened, so connecting and the CONNECT exchange
        // count towards the rate.
        const auto start = steady_clock::now();
        int fd = through_relay ? open_tunnel(f.relay_port, f.source.port(), "")
                               : open_tunnel(f.tiny.port(), f.source.port(), f.basic());
        if (fd < 0) {
            state.SkipWithError("tunnel refused");
            return;
        }
        std::vector<char> buffer(1 << 20);
        size_t got = 0;
        for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) got += static_cast<size_t>(n);
        ::close(fd);
        seconds_total += duration<double>(steady_clock::now() - start).count();
        bytes_total += got;
        // A connection cut early also ends the receive loop, so without this check a partial
        // transfer would pass as a rate.
        if (got != TRANSFER_BYTES) {
            state.SkipWithError("short transfer");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes_total));
    // Three iterations move 600 MiB; in 1.5 s altogether that gives 400 MiB/s.
    const double rate = bytes_total / seconds_total / (1 << 20);
    state.counters["MiB_per_s"] = rate;
    (through_relay ? g_relay_rate : g_direct_rate) = rate;
}

void BM_DirectThroughTinyproxy(benchmark::State& state) { transfer(state, false); }
void BM_RelayAndTinyproxy(benchmark::State& state) { transfer(state, true); }
// Real time, because much of the work happens in other threads and in the proxy while this thread
// waits in recv.
BENCHMARK(BM_DirectThroughTinyproxy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayAndTinyproxy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HoldConcurrentTunnels(benchmark::State& state) {
    Fixture& f = fixture();
    std::atomic<int> opened{0}, dropped{0}, stalled{0};
    std::atomic<long> round_trips{0};
    for (auto _ : state) {
        std::vector<std::thread> clients;
        for (int i = 0; i < TUNNELS; ++i) {
            // i is captured by value because the loop changes it while the threads run; the shared
            // counters are atomics taken by reference.
            clients.emplace_back([&, i] {
                int fd = open_tunnel(f.relay_port, f.echo.port(), "");
                if (fd < 0) {
                    // A refused tunnel counts as dropped but not as opened, so the two counters
                    // can add up to TUNNELS.
                    ++dropped;
                    return;
                }
                ++opened;
                const auto end = steady_clock::now() + HOLD;
                const std::string message = "tunnel-" + std::to_string(i) + "\n";
                while (steady_clock::now() < end) {
                    const auto sent = steady_clock::now();
                    // A failed send, a short read and a wrong echo all end the tunnel, so each
                    // tunnel adds at most one to dropped.
                    if (!t::send_all(fd, message) || t::read_exact(fd, message.size()) != message) {
                        ++dropped;
                        break;
                    }
                    // Counted per round trip, so one slow tunnel can add several.
                    if (steady_clock::now() - sent > seconds(2)) ++stalled;
                    ++round_trips;
                    // The pause follows the reply, so a tunnel makes at most about 50 round trips
                    // in 10 s, and all 200 about 10,000.
                    std::this_thread::sleep_for(milliseconds(200));
                }
                ::close(fd);
            });
        }
        for (auto& c : clients) c.join();
    }
    state.counters["tunnels"] = opened.load();
    state.counters["dropped"] = dropped.load();
    state.counters["stalled"] = stalled.load();
    state.counters["round_trips"] = static_cast<double>(round_trips.load());
}
BENCHMARK(BM_HoldConcurrentTunnels)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // A filtered-out or failed benchmark leaves its rate at 0; the row is then omitted and nothing
    // is divided by zero.
    if (g_direct_rate > 0 && g_relay_rate > 0) {
        const double ratio = g_relay_rate / g_direct_rate;
        qv::bench::table_row("relay throughput (relay+tinyproxy)", "MiB/s", qv::bench::spread({g_relay_rate}), {},
                             qv::bench::spread({g_direct_rate}), ratio, ">= 0.9x tinyproxy alone", ratio >= 0.9);
    }
    g_fixture.reset();  // stops tinyproxy
    benchmark::Shutdown();
    return 0;
}
