// A 10,000-row task workbook: reading every row, and emptying one row (lock, edit, atomic replace), measured here
// and, in the same run, with python3-openpyxl in its full and its read-only mode, and against the floor (unzip plus
// a plain XML parse of the sheet, in process). Goals: reading within 1.5 times the floor and at least 10 times
// faster than openpyxl's read-only mode; the edit at least 10 times faster than openpyxl.
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <pugixml.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "bench/bench_table.h"
#include "core/workbooks/task_service.h"

namespace {

namespace fs = std::filesystem;

constexpr int ROWS = 10000;

struct Fixture {
    fs::path dir;
    fs::path workbook;
    Fixture() {
        dir = fs::temp_directory_path() / ("qv_task_bench_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        qv::TaskService service(dir);
        qv::TaskGeneration g;
        for (const char* name : {"甲", "乙", "丙", "丁"}) {
            qv::Account a;
            a.name = name;
            g.accounts.push_back(a);
        }
        std::vector<std::string> files;
        for (int i = 0; i < ROWS; ++i) files.push_back("/素材/视频/" + std::to_string(i) + ".mp4");
        g.scanned_files = files;
        g.task_name = "基准";
        g.defaults = nlohmann::ordered_json{{"视频/图片描述(非必填)", "今天的视频描述文字"},
                                            {"视频/图片话题(非必填)", "#话题一 #话题二"},
                                            {"作者声明(非必填)", "内容由AI生成"},
                                            {"发布时间", "立即发布"}};
        workbook = service.generate(g).begin()->second;
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr int ROUNDS = 7;

std::vector<double> our_reads() {
    const auto& workbook = fixture().workbook;  // made before the clock starts
    std::vector<double> out;
    for (int i = 0; i < ROUNDS; ++i) {
        const auto start = Clock::now();
        auto rows = qv::TaskService::read_task(workbook);
        out.push_back(ms_since(start));
        if (rows.size() != ROWS) std::fprintf(stderr, "wrong row count %zu\n", rows.size());
    }
    return out;
}

std::vector<double> our_edits() {
    const auto& f = fixture();
    const auto copy = f.dir / "任务表格目录" / "edit.xlsx";
    const char* names[] = {"甲", "乙", "丙", "丁"};
    std::vector<double> out;
    for (int i = 0; i < ROUNDS; ++i) {
        fs::copy_file(f.workbook, copy, fs::copy_options::overwrite_existing);
        const int id = (i * 37) % ROWS;
        const auto start = Clock::now();
        // Accounts get contiguous quarters of the list.
        qv::TaskService::clear_task_row_contents(copy, id, names[id / (ROWS / 4)],
                                                 "/素材/视频/" + std::to_string(id) + ".mp4");
        out.push_back(ms_since(start));
    }
    return out;
}

std::string zip_entry(zip_t* zip, const char* name) {
    zip_file_t* file = zip_fopen(zip, name, 0);
    if (!file) return {};
    std::string out;
    char buf[1 << 16];
    for (zip_int64_t n; (n = zip_fread(file, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(file);
    return out;
}

// The floor: open the archive, inflate the sheet and the shared strings and parse both as plain XML, with no
// workbook semantics at all. No reader of the file can do less. (Generated task workbooks keep their texts in the
// cells, so the shared strings are looked for, as every reader must, and not found.) It runs last, in a heap that
// our reads and edits have already grown, which is its fastest place: measured between our reads it takes longer.
std::vector<double> floor_reads() {
    std::vector<double> out;
    for (int i = 0; i < ROUNDS; ++i) {
        const auto start = Clock::now();
        int error = 0;
        zip_t* zip = zip_open(fixture().workbook.c_str(), ZIP_RDONLY, &error);
        if (!zip) return {};
        const std::string sheet = zip_entry(zip, "xl/worksheets/sheet1.xml");
        const std::string strings = zip_entry(zip, "xl/sharedStrings.xml");
        zip_close(zip);
        pugi::xml_document a, b;
        a.load_buffer(sheet.data(), sheet.size());
        b.load_buffer(strings.data(), strings.size());
        out.push_back(ms_since(start));
        if (!a.first_child()) std::fprintf(stderr, "no sheet in the workbook\n");
    }
    return out;
}

// openpyxl reading every row into header-to-value records in its full mode and in its fast read-only mode, and
// emptying one row with a save through a temporary file and a rename (only the full mode can write): one line
// of milliseconds per round.
std::map<std::string, std::vector<double>> openpyxl_timings(const fs::path& workbook) {
    const auto script = fixture().dir / "peer.py";
    std::ofstream(script) << R"PY(
import sys, os, time, shutil, openpyxl
path = sys.argv[1]
def read(read_only):
    start = time.perf_counter()
    wb = openpyxl.load_workbook(path, data_only=True, read_only=read_only)
    ws = wb.active
    it = ws.iter_rows(values_only=True)
    headers = list(next(it))
    rows = []
    for i, values in enumerate(it):
        if len(values) < 2 or not values[1]:
            continue
        row = dict(zip(headers, values)); row["__task_row_index"] = i; row["__task_excel_row"] = i + 2
        rows.append(row)
    assert len(rows) == 10000
    wb.close() if read_only else None
    return time.perf_counter() - start
def edit(n):
    copy = path + ".peer.xlsx"; shutil.copyfile(path, copy)
    start = time.perf_counter()
    wb = openpyxl.load_workbook(copy)
    ws = wb.active
    for cell in ws[n + 2]:
        cell.value = None
    tmp = copy + ".tmp.xlsx"; wb.save(tmp); os.replace(tmp, copy)
    return time.perf_counter() - start
for n in range(5):
    print("full", read(False) * 1e3)
    print("readonly", read(True) * 1e3)
    print("edit", edit(n * 37) * 1e3)
)PY";
    std::map<std::string, std::vector<double>> out;
    std::string command = "/usr/bin/python3 '" + script.string() + "' '" + workbook.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char name[16];
    double ms;
    while (std::fscanf(pipe, "%15s %lf", name, &ms) == 2) out[name].push_back(ms);
    ::pclose(pipe);
    return out;
}

}  // namespace

int main() {
    using qv::bench::spread;
    const auto read = spread(our_reads());
    const auto edit = spread(our_edits());
    const auto floor = spread(floor_reads());
    auto peer = openpyxl_timings(fixture().workbook);
    const auto full = spread(peer["full"]), readonly = spread(peer["readonly"]), peer_edit = spread(peer["edit"]);
    const std::vector<qv::bench::Peer> readers = {{"openpyxl read-only", readonly}, {"openpyxl full", full}};

    const double over_floor = floor.known() ? read.median / floor.median : 0;
    qv::bench::table_row("workbook read, 10,000 rows", "ms", read, readers, floor, over_floor, "<= 1.5x floor",
                         over_floor > 0 && over_floor <= 1.5);
    const double lead = read.known() ? readonly.median / read.median : 0;
    qv::bench::table_row("workbook read vs openpyxl read-only", "ms", read, readers, floor, lead,
                         ">= 10x faster than openpyxl read-only", lead >= 10);
    const double edit_lead = edit.known() ? peer_edit.median / edit.median : 0;
    qv::bench::table_row("workbook one-row edit (lock+save)", "ms", edit, {{"openpyxl full", peer_edit}}, {}, edit_lead,
                         ">= 10x faster than openpyxl", edit_lead >= 10);
    return 0;
}
