#pragma once
// One row of the table scripts/bench.sh prints after every benchmark has run: the measure, our min / median / max,
// each peer's and the floor's, the ratio the goal speaks of, the goal and whether it was met. The machine is
// shared and noisy, so every figure is a spread over several runs, and the goal is judged on the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <string>
#include <vector>

namespace qv::bench {

struct Spread {
    double min = 0, median = 0, max = 0;
    std::size_t samples = 0;
    bool known() const { return median > 0; }
};

inline Spread spread(std::vector<double> samples) {
    Spread s;
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    s.min = samples.front();
    s.max = samples.back();
    const std::size_t n = samples.size();
    s.samples = n;
    s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    return s;
}

// A measured zero (a stall that never came) is shown as one; "-" only where nothing was measured.
inline std::string text(const Spread& s, const char* unit) {
    if (s.samples == 0 && !s.known()) return "-";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.3g / %.3g / %.3g %s", s.min, s.median, s.max, unit);
    return buf;
}

struct Peer {
    std::string name;
    Spread figure;
    const char* unit = nullptr;  // the row's unit when null
};

// `ratio` is what the goal compares (ours over the floor, a peer over ours, ...), `goal` says it in words.
inline void table_row(const std::string& measure, const char* unit, const Spread& ours, const std::vector<Peer>& peers,
                      const Spread& floor, double ratio, const std::string& goal, bool met) {
    std::string peer_text;
    for (const auto& p : peers) peer_text += (peer_text.empty() ? "" : "; ") + p.name + " " + text(p.figure, p.unit ? p.unit : unit);
    std::printf("TABLE\t%s\t%s\t%s\t%s\t%.2fx\t%s\t%s\n", measure.c_str(), text(ours, unit).c_str(),
                peer_text.empty() ? "-" : peer_text.c_str(), text(floor, unit).c_str(), ratio, goal.c_str(),
                met ? "met" : "NOT met");
    std::fflush(stdout);
}

// Keeps every repetition's real time per benchmark function (milliseconds), for benchmarks registered with
// ->Repetitions(n), while printing the usual console report.
class SpreadReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the table's lines must start at the line's first byte.
    SpreadReporter() : ConsoleReporter(OO_None) {}
    std::map<std::string, std::vector<double>> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations <= 0) continue;
            ms[r.run_name.function_name].push_back(r.real_accumulated_time / static_cast<double>(r.iterations) * 1e3);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The spread of one function's repetitions, times `scale` (1000 for microseconds).
    Spread of(const std::string& name, double scale = 1) {
        std::vector<double> v = ms[name];
        for (double& x : v) x *= scale;
        return spread(v);
    }
};

}  // namespace qv::bench
