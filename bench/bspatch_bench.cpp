// Applying a bsdiff patch of a 50 MB file: our patcher against Debian's bspatch on the same inputs, in one
// run. Goal: ours takes at most 1.0 times bspatch's time. The inputs and Debian's patch are made once and
// kept in the build folder, since bsdiff itself needs a while on 50 MB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include "bench/bench_table.h"
#include "updater/bsdiff_patch.h"

namespace {

namespace fs = std::filesystem;

const fs::path DATA = fs::path(QV_BINARY_DIR) / "bench_data" / "bspatch";
constexpr std::size_t SIZE = 50u << 20;

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A program-like file: stretches of code-like noise, text and zero padding; the new edition moves and
// changes addresses every few kilobytes and inserts a new stretch, as a rebuilt binary does.
void prepare() {
    if (fs::exists(DATA / "patch")) return;
    fs::create_directories(DATA);
    std::mt19937_64 random(2026);
    std::string old_bytes;
    old_bytes.reserve(SIZE);
    while (old_bytes.size() < SIZE) {
        switch (random() % 3) {
            case 0:
                for (int i = 0; i < 8192; ++i) old_bytes += static_cast<char>(random() % 64);
                break;
            case 1:
                for (int i = 0; i < 200; ++i) old_bytes += "QString::fromUtf8 更新 status " + std::to_string(i);
                break;
            default:
                old_bytes.append(4096, '\0');
        }
    }
    old_bytes.resize(SIZE);
    std::string new_bytes = old_bytes;
    for (std::size_t i = 0; i < new_bytes.size(); i += 4093) new_bytes[i] = static_cast<char>(new_bytes[i] + 7);
    std::string inserted(1u << 20, '\0');
    for (char& c : inserted) c = static_cast<char>(random());
    new_bytes.insert(SIZE / 3, inserted);
    write(DATA / "old", old_bytes);
    write(DATA / "new", new_bytes);
    std::cerr << "making the patch with Debian's bsdiff (once)...\n";
    const std::string command = "bsdiff '" + (DATA / "old").string() + "' '" + (DATA / "new").string() + "' '" +
                                (DATA / "patch").string() + ".tmp' && mv '" + (DATA / "patch").string() + ".tmp' '" +
                                (DATA / "patch").string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("bsdiff failed");
}

void BM_OurPatcher(benchmark::State& state) {
    for (auto _ : state) qv::apply_bsdiff(DATA / "old", DATA / "patch", DATA / "ours");
}

void BM_DebianBspatch(benchmark::State& state) {
    const std::string command = "bspatch '" + (DATA / "old").string() + "' '" + (DATA / "debian").string() + "' '" +
                                (DATA / "patch").string() + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("bspatch failed");
    }
}

}  // namespace

int main(int argc, char** argv) {
    prepare();
    benchmark::RegisterBenchmark("BM_OurPatcher", BM_OurPatcher)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0)
        ->Repetitions(5)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_DebianBspatch", BM_DebianBspatch)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0)
        ->Repetitions(5)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    qv::bench::SpreadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ours = reporter.of("BM_OurPatcher"), debian = reporter.of("BM_DebianBspatch");
    const bool same =
        std::system(("cmp -s '" + (DATA / "ours").string() + "' '" + (DATA / "debian").string() + "'").c_str()) == 0;
    const double ratio = debian.known() ? ours.median / debian.median : 0;
    qv::bench::table_row(same ? "bspatch (outputs identical)" : "bspatch (outputs DIFFER)", "ms", ours,
                         {{"Debian bspatch", debian}}, {}, ratio, "<= 1.0x Debian bspatch", same && ratio <= 1.0);
    return 0;
}
