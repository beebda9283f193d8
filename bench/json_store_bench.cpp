// JsonStore::save with 1,000 accounts, 200 proxy profiles and 500 task entries, against writing the same bytes
// with write + fsync + rename alone. Goal: the save costs at most 1.5 times the bare write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "core/base/endpoints.h"
#include "core/store/json_store.h"
#include "platform/atomic_file.h"
#include "bench/bench_table.h"

namespace {

using json = nlohmann::ordered_json;

std::filesystem::path bench_dir() {
    static std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
        std::filesystem::path dir(::mkdtemp(tmpl.data()));
        std::filesystem::create_directories(dir / "assets");
        return dir;
    }();
    return dir;
}

std::unique_ptr<qv::JsonStore> filled_store() {
    qv::set_endpoints(qv::Endpoints{});
    auto store = std::make_unique<qv::JsonStore>(bench_dir() / "assets" / "config.json");
    json& d = store->data;
    for (int i = 0; i < 200; ++i) {
        qv::ProxyEndpoint p;
        p.name = "代理" + std::to_string(i);
        p.protocol = "socks5", p.host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        p.port = 1080 + i, p.auth_mode = "username_password", p.username = "user" + std::to_string(i);
        p.password_secret = "dpapi:AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA" + std::to_string(i);
        p.status = "连接正常", p.last_ip = "203.0.113." + std::to_string(i % 250), p.region = "浙江 · 杭州";
        d["proxy_profiles"].push_back(p.to_json());
    }
    for (int i = 0; i < 1000; ++i) {
        qv::Account a;
        a.name = "快手账号" + std::to_string(i);
        a.group = "分组" + std::to_string(i % 20);
        a.profile_dir = "/opt/quorvane/账号文件夹/快手账号" + std::to_string(i);
        a.port = 9555 + i % 445, a.kuaishou_id = std::to_string(3000000000LL + i), a.status = "登录正常";
        a.proxy_id = d["proxy_profiles"][i % 200]["proxy_id"];
        a.followers = std::to_string(i * 37) + "粉丝";
        a.cookie_secret = "dpapi:" + std::string(200, 'A');
        d["accounts"].push_back(a.to_json());
    }
    for (int i = 0; i < 500; ++i) {
        const std::string task = "任务" + std::to_string(i) + ".xlsx";
        json ids = json::array();
        for (int k = 0; k < 20; ++k) ids.push_back(k * 2);
        d["task_progress"][task] = {{"published", 20}, {"total", 60}, {"completed", ids}};
        d["task_daily_counts"][task + "::快手账号" + std::to_string(i)] = {{"date", "2026-03-01"}, {"published", 3}};
    }
    return store;
}

void write_fsync_rename(const std::filesystem::path& target, const std::string& bytes, bool folder_fsync = false) {
    auto tmp = target;
    tmp.replace_extension(".bare");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
        std::abort();
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) std::abort();
    if (folder_fsync) {
        int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || ::fsync(dir) != 0) std::abort();
        ::close(dir);
    }
}

void BM_JsonStoreSave(benchmark::State& state) {
    auto store = filled_store();
    for (auto _ : state) store->save();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(qv::JsonStore::serialise(store->data).size()));
}

void BM_BareWriteFsyncRename(benchmark::State& state) {
    auto store = filled_store();
    const std::string bytes = qv::JsonStore::serialise(store->data);
    const auto target = bench_dir() / "assets" / "bare.json";
    for (auto _ : state) write_fsync_rename(target, bytes);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// The parts of a save, to show where its time goes.
void BM_SerialiseOnly(benchmark::State& state) {
    auto store = filled_store();
    for (auto _ : state) benchmark::DoNotOptimize(qv::JsonStore::serialise(store->data));
}

void BM_AtomicWriteOnly(benchmark::State& state) {
    auto store = filled_store();
    const std::string bytes = qv::JsonStore::serialise(store->data);
    const auto target = bench_dir() / "assets" / "atomic.json";
    for (auto _ : state) qv::atomic_write_file(target, bytes, bench_dir() / "assets" / "atomic.tmp");
}

BENCHMARK(BM_SerialiseOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_AtomicWriteOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
// The floor of a save that also survives a power loss: the bare write plus the fsync of the folder, which on
// most file systems is a second journal commit.
void BM_BareWriteWithFolderFsync(benchmark::State& state) {
    auto store = filled_store();
    const std::string bytes = qv::JsonStore::serialise(store->data);
    const auto target = bench_dir() / "assets" / "bare.json";
    for (auto _ : state) write_fsync_rename(target, bytes, true);
}

BENCHMARK(BM_BareWriteWithFolderFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_JsonStoreSave)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The table's row: the save and both bare writes taken in turn, round after round, so that the disk's busy
// moments (other programs share it) weigh on all three alike rather than on whichever ran during them. Each takes
// its turn as three in a row of which the last two count: the save lets a helper release the file it replaced
// after it returns, and the first of a turn carries what the one before it left to the disk, so a save's leftovers
// are paid by the next save, never by a bare write.
struct Interleaved {
    std::vector<double> save, bare, with_folder;
};

Interleaved interleaved(int rounds) {
    auto store = filled_store();
    const std::string bytes = qv::JsonStore::serialise(store->data);
    const auto target = bench_dir() / "assets" / "bare.json";
    auto turn = [](std::vector<double>& into, auto&& fn) {
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            fn();
            const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
            if (i > 0) into.push_back(ms.count());
        }
    };
    Interleaved out;
    for (int i = 0; i < rounds; ++i) {
        turn(out.bare, [&] { write_fsync_rename(target, bytes); });
        turn(out.save, [&] { store->save(); });
        turn(out.with_folder, [&] { write_fsync_rename(target, bytes, true); });
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    qv::bench::SpreadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const Interleaved rounds = interleaved(40);
    const auto save = qv::bench::spread(rounds.save);
    const auto bare = qv::bench::spread(rounds.bare);
    const auto with_folder = qv::bench::spread(rounds.with_folder);
    const double ratio = bare.known() ? save.median / bare.median : 0;
    qv::bench::table_row("state file save (1,000 accounts)", "ms", save,
                         {{"bare write+fsync+rename with the folder's fsync", with_folder}}, bare, ratio,
                         "<= 1.5x bare write+fsync+rename", ratio > 0 && ratio <= 1.5);
    std::error_code ec;
    std::filesystem::remove_all(bench_dir(), ec);
    benchmark::Shutdown();
}
