// State file: the defaults, every load migration with the exact saved text, refused files, accounts and merging.
#include "core/store/json_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/endpoints.h"
#include "tests/support/temp_home.h"

namespace qv {
namespace {

using json = nlohmann::ordered_json;
using testing::read_bytes;
using testing::write_bytes;

// Puts a carriage return before each newline, so expected texts can be written with plain newlines
// and still match the stored bytes. Pass it LF text only: an existing CRLF would come out with a
// doubled carriage return.
std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// googletest builds a new fixture object for each test, so each one works in its own temporary
// folder and starts without a state file. The path is built from dir, so dir has to stay declared
// before it.
class JsonStoreTest : public ::testing::Test {
protected:
    // The default settings include an address taken from the endpoints, so an override left behind
    // by another test would change the expected default text.
    void SetUp() override { set_endpoints(Endpoints{}); }
    testing::TempDir dir;
    std::filesystem::path file = dir.path() / "assets" / "config.json";
};

// Constructing a store on a missing file only fills memory; the first save creates the file. The
// spelled-out text pins the defaults, the key order and the line endings together.
TEST_F(JsonStoreTest, FreshStoreWritesTheDefaultDocumentOnlyOnTheFirstChange) {
    JsonStore store(file);
    EXPECT_FALSE(std::filesystem::exists(file));
    store.save();
    const std::string expected = crlf(R"({
  "accounts": [],
  "proxy_profiles": [],
  "groups": [
    "未分组"
  ],
  "group_proxy_bindings": {
    "未分组": ""
  },
  "group_proxy_enabled": {
    "未分组": false
  },
  "settings": {
    "max_workers": 5,
    "headless": true,
    "proxy_service_enabled": true,
    "proxy_service_url": ")" + Endpoints{}.whitelist_service +
                                      R"(",
    "managed_proxy_username": "qvmanaged",
    "ai_copywriting": {
      "provider": "deepseek",
      "providers": {}
    },
    "oem_website_cache": {}
  },
  "task_progress": {},
  "task_daily_counts": {},
  "task_errors": {},
  "task_batches": {},
  "violation_settings": {}
})");
    EXPECT_EQ(read_bytes(file), expected);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "assets" / "config.tmp"));
}

// The writer walks the document itself for speed; the library's dump(2) is the oracle for the layout.
TEST_F(JsonStoreTest, FileTextIsTheLibraryLayoutWithCrLf) {
    json doc = json::object();
    // With the replace handler the library writes U+FFFD for a broken UTF-8 sequence instead of
    // throwing, and the writer has to give the same bytes.
    doc["strings"] = {"plain", "中文 · ✓",          "q\"uote\\back/slash", "ctl\x01\x1f\x7f\b\f\n\r\t",
                      "",      "bad \xC3\x28 utf8", "cut \xE4\xB8",        "emoji 😀",
                      // Past the first eight bytes: an escape, a broken sequence, an encoded surrogate.
                      "eight ok then \"quote\" and 中文\t", "长一些的中文文本 \xE4\xB8 后面还有", "surrogate \xED\xA0\x80"};
    // The library writes NaN and infinity as null, keeps the sign of -0.0 and writes 1.0 with its
    // decimal point. The large unsigned value does not fit a signed 64-bit integer.
    doc["numbers"] = {0,   -7,     18446744073709551615ULL, 1.0, 0.1, -0.0, 1e300, 1700000000.123456, 2.5e-8,
                      NAN, INFINITY};
    doc["nested"] = {{"empty_object", json::object()},
                     {"empty_array", json::array()},
                     {"deep", {{"a", {{"b", {1, {{"c", nullptr}}, json::array({json::array()})}}}}}},
                     {"flags", {true, false}}};
    doc["键\n名"] = "value";
    // Newlines inside strings and keys are escaped in the dump, so each raw newline that crlf
    // finds belongs to the layout.
    const std::string expected = crlf(doc.dump(2, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(JsonStore::serialise(doc), expected);
    EXPECT_EQ(JsonStore::serialise(json::object()), "{}");
}

// The writer takes texts eight and four bytes at a time: every byte pair (escapes, UTF-8 lead and continuation
// bytes, broken sequences) at every place against those words' edges, and three-byte sequences, come out as the
// library writes them.
TEST_F(JsonStoreTest, EveryShortByteSequenceIsWrittenAsTheLibraryWritesIt) {
    // Returns whether the writer and the library agree on one text. A failure prints the text in
    // ASCII escapes, so broken or invisible bytes stay readable in the report. A lone string has
    // no layout newlines, so crlf is not needed.
    auto check = [](const std::string& text) {
        const std::string expected = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
        const std::string written = JsonStore::serialise(json(text));
        if (written != expected) ADD_FAILURE() << "text " << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
        return written == expected;
    };
    // Each place is the number of plain bytes before and after the pair. With 7 before, the pair
    // takes offsets 7 and 8 and straddles the first eight-byte edge; with 3 before it straddles
    // the four-byte edge; {0, 5} gives seven bytes, too few for one eight-byte word.
    const std::pair<size_t, size_t> places[] = {{0, 0}, {1, 0}, {3, 0}, {6, 0}, {7, 0}, {0, 5}, {5, 3}, {9, 0}, {6, 9}};
    int failures = 0;
    for (auto [before, after] : places) {
        // The high byte comes first in the text: 0xC328 gives C3 then 28, a lead byte without its
        // continuation. No new pair is started once five failures are counted, which keeps the
        // report short.
        for (int pair = 0; pair < 0x10000 && failures < 5; ++pair) {
            std::string text = std::string(before, 'a') + char(pair >> 8) + char(pair & 0xFF) + std::string(after, 'z');
            failures += !check(text);
        }
    }
    const unsigned char thirds[] = {0x00, 0x22, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (unsigned lead = 0xC0; lead <= 0xFF && failures < 5; ++lead) {
        for (unsigned second = 0x80; second <= 0xFF; ++second) {
            for (unsigned char third : thirds) {
                // With 5 bytes before, the lead is at offset 5 and the closing 0x80 at offset 8,
                // beyond the first eight-byte word. That closing byte completes a four-byte
                // sequence such as F0 90 80 80 and is a stray continuation after a complete
                // three-byte one.
                for (size_t before : {0, 5}) {
                    failures += !check(std::string(before, 'a') + char(lead) + char(second) + char(third) + "\x80");
                }
            }
        }
    }
}

// A save remembers the text of each floating-point number it wrote, by the number's bits, in fewer slots than
// there are numbers here: changed numbers, numbers one step apart and numbers sharing a slot are still written
// as the library writes them.
TEST_F(JsonStoreTest, SavedFloatsAreTheLibraryTextSaveAfterSave) {
    JsonStore store(file);
    json numbers = json::array();
    for (int i = 0; i < 6000; ++i) numbers.push_back(1797579003.9644148 + i * 0.001);
    for (double d : {0.0, -0.0, 1.0, 0.1, 1e300, -2.2250738585072014e-308, 5e-324, 1e21, 123456789012345680.0}) {
        numbers.push_back(d);
        // Adds the neighbouring double in the direction of 1.0. The two can differ in just the
        // last bit, so a lookup that compared less than the whole bit pattern could give the wrong
        // text. For 1.0 the result is 1.0 again, a plain duplicate.
        numbers.push_back(std::nextafter(d, 1.0));
    }
    auto expect_library_text = [&] {
        EXPECT_EQ(read_bytes(file), crlf(store.data.dump(2, ' ', false, json::error_handler_t::replace)));
    };
    store.data["task_errors"]["numbers"] = numbers;
    store.save();
    expect_library_text();
    store.save();
    expect_library_text();
    // Every second number moves one step towards zero while the others stay, so the next save
    // meets changed and unchanged values mixed. The -0.0 entry becomes 0.0: the two compare equal
    // but are written differently, so only their bits tell them apart.
    for (size_t i = 0; i < numbers.size(); i += 2) numbers[i] = std::nextafter(numbers[i].get<double>(), 0.0);
    store.data["task_errors"]["numbers"] = numbers;
    store.save();
    expect_library_text();
}

// A store with many rows is written in runs of rows by several threads and joined: the joins (the first row, a
// section's end, sections of every size around the cut, an empty one, a row that is a plain value) must not show.
TEST_F(JsonStoreTest, LargeStoreIsTheLibraryTextWhereverItsRowsAreCut) {
    JsonStore store(file);
    auto expect_library_text = [&] {
        const std::string expected = crlf(store.data.dump(2, ' ', false, json::error_handler_t::replace));
        EXPECT_EQ(JsonStore::serialise(store.data), expected);
        store.save();
        EXPECT_EQ(read_bytes(file), expected);
    };
    // Changing data through this reference skips the store's methods, so nothing is saved until
    // expect_library_text does it. The rows need not be valid records, since writing does not
    // check them.
    json& d = store.data;
    for (int i = 0; i < 1001; ++i) {
        d["accounts"].push_back({{"name", "账号" + std::to_string(i)}, {"created_at", 1700000000.5 + i}, {"tags", {i, "x\"y"}}});
    }
    for (int i = 0; i < 63; ++i) d["groups"].push_back("分组" + std::to_string(i));
    for (int i = 0; i < 64; ++i) d["task_errors"]["任务" + std::to_string(i)] = i % 3 ? json(i) : json::object();
    for (int i = 0; i < 517; ++i) d["task_progress"]["t" + std::to_string(i)] = {{"completed", json::array({i})}};
    d["task_batches"] = json::object();
    expect_library_text();
    // Leaves 700 accounts and drops the first task_progress row, so the row counts change and t1
    // becomes the row that opens its section.
    d["accounts"].erase(d["accounts"].begin() + 700, d["accounts"].end());
    d["task_progress"].erase("t0");
    expect_library_text();
    for (int i = 0; i < 3000; ++i) d["proxy_profiles"].push_back(i % 2 ? json(i * 0.25) : json(nullptr));
    expect_library_text();
}

// A save writes through a buffer kept from the previous one: a shorter document must not carry its tail.
TEST_F(JsonStoreTest, ShorterSaveAfterALongerOneWritesOnlyTheNewText) {
    JsonStore store(file);
    // Each value is 100 bytes, so the first file is over 50,000 bytes long and any leftover would
    // follow the short document's closing brace.
    for (int i = 0; i < 500; ++i) store.data["task_errors"]["任务" + std::to_string(i)] = std::string(100, 'x');
    store.save();
    store.data["task_errors"] = json::object();
    store.save();
    EXPECT_EQ(read_bytes(file), JsonStore::serialise(store.data));
}

// Each case: an old-layout file, whether loading rewrites it at once, and the exact text the next save writes.
struct MigrationCase {
    const char* what;
    const char* file;
    // True when the constructor itself must replace the file; false when the repairs stay in
    // memory and the old bytes stay on disk until a save.
    bool rewritten_on_load;
    const char* saved;
};

// Settings keys that were present keep their order and missing ones are added behind them, so the
// result can be ordered differently from the fresh default. For max_workers, 40 becomes 24, the
// text "12" becomes 12, 7.9 becomes 7 and null becomes 5. A group gets an inferred binding only if
// its accounts agree: P1 alone binds G and enables it, while P1 and P2 together leave G out.
// Accounts with an empty or absent group bind nothing. The unknown zeta section survives, but
// poi_library is dropped.
const MigrationCase MIGRATIONS[] = {
    {"settings repaired key by key; headless stays absent; unknown section kept after the known ones",
     R"({"zeta": {"b": [1, {}]}, "settings": {"max_workers": 40}, "poi_library": [1], "groups": ["未分组", "A"]})",
     false,
     R"({
  "accounts": [],
  "proxy_profiles": [],
  "groups": [
    "未分组",
    "A"
  ],
  "group_proxy_bindings": {
    "未分组": "",
    "A": ""
  },
  "group_proxy_enabled": {
    "未分组": false,
    "A": false
  },
  "settings": {
    "max_workers": 24,
    "proxy_service_enabled": true,
    "oem_website_cache": {},
    "ai_copywriting": {
      "provider": "deepseek",
      "providers": {}
    }
  },
  "task_progress": {},
  "task_daily_counts": {},
  "task_errors": {},
  "task_batches": {},
  "violation_settings": {},
  "zeta": {
    "b": [
      1,
      {}
    ]
  }
})"},
    {"legacy douyin_id moved and saved at once; bindings inferred; unknown provider repaired",
     "{\r\n\"accounts\": [{\"name\": \"甲\", \"group\": \"G\", \"profile_dir\": \"/p/a\", \"port\": 9555, "
     "\"douyin_id\": \"K1\", \"proxy_id\": \"P1\"}, {\"name\": \"乙\", \"group\": \"\", \"profile_dir\": \"/p/b\", "
     "\"port\": 9556, \"proxy_id\": \"P2\"}, {\"name\": \"丙\", \"profile_dir\": \"/p/c\", \"port\": 9557, "
     "\"proxy_id\": \"P3\"}],\r\n\"groups\": [\"G\", \"G\", \"Empty\"],\r\n"
     "\"settings\": {\"max_workers\": \"12\", \"ai_copywriting\": {\"provider\": \"QWEN\", \"providers\": 3}}}",
     true,
     R"({
  "accounts": [
    {
      "name": "甲",
      "group": "G",
      "profile_dir": "/p/a",
      "port": 9555,
      "proxy_id": "P1",
      "kuaishou_id": "K1"
    },
    {
      "name": "乙",
      "group": "",
      "profile_dir": "/p/b",
      "port": 9556,
      "proxy_id": "P2"
    },
    {
      "name": "丙",
      "profile_dir": "/p/c",
      "port": 9557,
      "proxy_id": "P3"
    }
  ],
  "proxy_profiles": [],
  "groups": [
    "G",
    "G",
    "Empty"
  ],
  "group_proxy_bindings": {
    "G": "P1",
    "Empty": ""
  },
  "group_proxy_enabled": {
    "未分组": false,
    "G": true,
    "Empty": false
  },
  "settings": {
    "max_workers": 12,
    "ai_copywriting": {
      "provider": "deepseek",
      "providers": {}
    },
    "proxy_service_enabled": true,
    "oem_website_cache": {}
  },
  "task_progress": {},
  "task_daily_counts": {},
  "task_errors": {},
  "task_batches": {},
  "violation_settings": {}
})"},
    {"case and slash variants of one folder merge into the first; later non-empty values win",
     R"({"accounts": [
        {"name": "A", "group": "未分组", "profile_dir": "/x/Acc", "port": 9555, "followers": "10", "status": "登录正常"},
        {"name": "未知", "group": "未分组", "profile_dir": "\\x\\acc\\.\\", "port": 9600, "followers": "", "status": "登录失效"},
        {"name": "B", "group": "未分组", "profile_dir": "/x/b", "port": 9556, "kuaishou_id": "未读取到"},
        {"name": "C", "group": "未分组", "profile_dir": "/x/c", "port": 9557, "kuaishou_id": "未读取到"}
     ], "settings": {"max_workers": 7.9}})",
     true,
     R"({
  "accounts": [
    {
      "name": "A",
      "group": "未分组",
      "profile_dir": "\\x\\acc\\.\\",
      "port": 9600,
      "followers": "10",
      "status": "登录失效"
    },
    {
      "name": "B",
      "group": "未分组",
      "profile_dir": "/x/b",
      "port": 9556,
      "kuaishou_id": "未读取到"
    },
    {
      "name": "C",
      "group": "未分组",
      "profile_dir": "/x/c",
      "port": 9557,
      "kuaishou_id": "未读取到"
    }
  ],
  "proxy_profiles": [],
  "groups": [
    "未分组"
  ],
  "group_proxy_bindings": {
    "未分组": ""
  },
  "group_proxy_enabled": {
    "未分组": false
  },
  "settings": {
    "max_workers": 7,
    "proxy_service_enabled": true,
    "oem_website_cache": {},
    "ai_copywriting": {
      "provider": "deepseek",
      "providers": {}
    }
  },
  "task_progress": {},
  "task_daily_counts": {},
  "task_errors": {},
  "task_batches": {},
  "violation_settings": {}
})"},
    {"a group whose accounts use two proxies gets no binding; a flag already saved is kept",
     R"({"accounts": [
        {"name": "A", "group": "G", "profile_dir": "/x/a", "port": 9555, "proxy_id": "P1"},
        {"name": "B", "group": "G", "profile_dir": "/x/b", "port": 9556, "proxy_id": "P2"}
     ], "groups": ["G"], "group_proxy_enabled": {"G": true}, "settings": {"max_workers": null, "headless": false}})",
     false,
     R"({
  "accounts": [
    {
      "name": "A",
      "group": "G",
      "profile_dir": "/x/a",
      "port": 9555,
      "proxy_id": "P1"
    },
    {
      "name": "B",
      "group": "G",
      "profile_dir": "/x/b",
      "port": 9556,
      "proxy_id": "P2"
    }
  ],
  "proxy_profiles": [],
  "groups": [
    "G"
  ],
  "group_proxy_bindings": {
    "未分组": ""
  },
  "group_proxy_enabled": {
    "G": true,
    "未分组": false
  },
  "settings": {
    "max_workers": 5,
    "headless": false,
    "proxy_service_enabled": true,
    "oem_website_cache": {},
    "ai_copywriting": {
      "provider": "deepseek",
      "providers": {}
    }
  },
  "task_progress": {},
  "task_daily_counts": {},
  "task_errors": {},
  "task_batches": {},
  "violation_settings": {}
})"},
};

// Runs each case through load, save and a second load. The cases share one path, so each first
// overwrites the file left by the one before.
TEST_F(JsonStoreTest, MigrationsLoadAndSaveExactly) {
    for (const auto& c : MIGRATIONS) {
        SCOPED_TRACE(c.what);
        write_bytes(file, c.file);
        JsonStore store(file);
        if (c.rewritten_on_load) {
            EXPECT_EQ(read_bytes(file), crlf(c.saved));
        } else {
            EXPECT_EQ(read_bytes(file), c.file);
        }
        store.save();
        EXPECT_EQ(read_bytes(file), crlf(c.saved));
        // What was saved loads back unchanged and is not rewritten.
        JsonStore again(file);
        EXPECT_EQ(again.data, store.data);
        EXPECT_EQ(read_bytes(file), crlf(c.saved));
    }
}

// Numbers are cut to whole ones and held between 1 and 24. A text counts if it holds a whole
// number, with spaces around it allowed, and the other values fall back to 5. So 7.9 gives 7 but
// the text "7.5" gives 5, and true is not read as 1.
TEST_F(JsonStoreTest, MaxWorkersIsReadAsAClampedWholeNumber) {
    struct Case {
        json value;
        int expected;
    } cases[] = {{40, 24}, {0, 1},       {-3, 1},   {7.9, 7},           {"12", 12}, {" 3 ", 3},
                 {"x", 5}, {nullptr, 5}, {true, 5}, {json::array(), 5}, {"7.5", 5}};
    for (const auto& c : cases) {
        write_bytes(file, json{{"settings", {{"max_workers", c.value}}}}.dump());
        JsonStore store(file);
        EXPECT_EQ(store.data["settings"]["max_workers"], c.expected) << c.value.dump();
    }
}

// Nothing is repaired silently: a file the store would have to drop or retype something of is refused whole,
// and a file nested deeper than any state file is refused before parsing (it would overflow the stack).
TEST_F(JsonStoreTest, RefusedFilesAreLeftUntouched) {
    const std::string deep = "{\"zeta\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    // An absent section is filled in, but the sections here are refused when present with the
    // wrong type, even null. An empty file is refused too, while a missing one is not an error.
    // Invalid UTF-8 in one group name refuses the whole file, although the writer would replace
    // such bytes.
    const std::string cases[] = {
        deep,
        R"({"accounts": [{"name": "甲", "profile_dir": "/p/a", "port": 9555}, "not a row"]})",
        R"({"group_proxy_bindings": []})",
        R"({"group_proxy_enabled": 1})",
        "\xEF\xBB\xBF{}",
        R"({"accounts": [)",
        "42",
        "[]",
        "{\"groups\": [\"\xC3\x28\"]}",
        R"({"accounts": {"a": 1}})",
        R"({"proxy_profiles": null})",
        R"({"settings": []})",
        R"({"task_batches": "x"})",
        "",
    };
    for (const auto& bytes : cases) {
        write_bytes(file, bytes);
        // The constructor has to throw, so no store exists that could later save over the file.
        // The text is cut to 80 bytes to keep the deep case readable in the report.
        EXPECT_THROW(JsonStore{file}, StoreError) << bytes.substr(0, 80);
        EXPECT_EQ(read_bytes(file), bytes);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "assets" / "config.tmp"));
    }
}

// Builds an account for upserts. Folder and id vary because upsert matches on them; the port is
// the same for each account, so a shared port must not merge rows. Fields not set here keep their
// defaults, which leaves followers and cookie_secret empty.
Account make_account(const char* name, const char* dir, const char* id = "") {
    Account a;
    a.name = name, a.group = "未分组", a.profile_dir = dir, a.port = 9555, a.kuaishou_id = id;
    a.created_at = 1.5;
    return a;
}

TEST_F(JsonStoreTest, UpsertMergesByFolderOrReadableId) {
    JsonStore store(file);
    Account a = make_account("A", "/acc/a", "K1");
    a.followers = "100", a.cookie_secret = "dpapi:AAAA", a.status = "登录正常";
    store.upsert_account(a);
    store.upsert_account(make_account("B", "/acc/b", "未读取到"));
    store.upsert_account(make_account("C", "/acc/c", "K3"));

    struct Step {
        const char* what;
        Account account;
        std::vector<std::string> names;  // stored names afterwards
    };
    Account quiet = make_account("未知", "/ACC/A/");  // empty followers and cookies, placeholder name
    quiet.status = "登录失效";
    // Each step works on the rows left by the one before, so their order matters. The first two
    // accounts carry no id, yet K1 survives them: the last step still finds A2 by it. That step
    // turns two rows into one, so four names become three, with AB in A2's place at the front.
    Step steps[] = {
        {"placeholder name and empty values keep the stored ones; status replaces", quiet, {"A", "B", "C"}},
        {"new name, same folder: renamed in place", make_account("A2", "/acc/a"), {"A2", "B", "C"}},
        {"unreadable ids with another folder stay apart",
         make_account("D", "/acc/d", "未读取到"),
         {"A2", "B", "C", "D"}},
        {"same readable id, other folder: merged", make_account("C2", "/acc/c-moved", "K3"), {"A2", "B", "C2", "D"}},
        {"matches B by folder and A2 by id: folded into A2, B removed",
         make_account("AB", "/acc/b", "K1"),
         {"AB", "C2", "D"}},
    };
    for (const auto& s : steps) {
        store.upsert_account(s.account);
        std::vector<std::string> names;
        for (const auto& acc : store.accounts()) names.push_back(acc.name);
        EXPECT_EQ(names, s.names) << s.what;
        // Steps are visited by reference, so the address tells which one this is. The folder
        // /ACC/A/ matched /acc/a despite its case and final slash, and its new spelling replaced
        // the stored one.
        if (&s == &steps[0]) {
            Account merged = store.accounts().front();
            EXPECT_EQ(merged.followers, "100");
            EXPECT_EQ(merged.cookie_secret, "dpapi:AAAA");
            EXPECT_EQ(merged.status, "登录失效");
            EXPECT_EQ(merged.profile_dir, "/ACC/A/");
        }
    }
    // The folded row takes its folder from the new account, but its followers value dates from the
    // very first upsert, because the later ones into that row brought none.
    EXPECT_EQ(store.accounts().front().profile_dir, "/acc/b");
    EXPECT_EQ(store.accounts().front().followers, "100");

    // "—" replaces a readable id; "未知" does not.
    store.upsert_account(make_account("AB", "/acc/b", "未知"));
    EXPECT_EQ(store.accounts().front().kuaishou_id, "K1");
    store.upsert_account(make_account("AB", "/acc/b", "—"));
    EXPECT_EQ(store.accounts().front().kuaishou_id, "—");

    // Deletion compares the exact text.
    store.delete_account("/ACC/B");
    // Upsert treated /ACC/A/ and /acc/a as one folder, but deletion does not: nothing matches
    // /ACC/B and the three rows stay.
    EXPECT_EQ(store.accounts().size(), 3u);
    store.delete_account("/acc/b");
    EXPECT_EQ(store.accounts().size(), 2u);
    EXPECT_EQ(JsonStore(file).data["accounts"], store.data["accounts"]);
}

// The GUI thread, background threads and the login thread share one store.
TEST_F(JsonStoreTest, ConcurrentChangesAreAllKept) {
    // Eight threads add 25 accounts each. Every folder is different, so no two rows may merge
    // despite the shared name, and the file must end with 200 rows. A lost update would show as a
    // smaller count.
    JsonStore store(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i) {
                std::string dir = "/acc/" + std::to_string(t) + "-" + std::to_string(i);
                store.upsert_account(make_account("n", dir.c_str()));
                store.add_task_daily_published("task", 1, "t" + std::to_string(t));
                (void)store.groups();
            }
        });
    }
    for (auto& th : threads) th.join();
    // The test never calls save itself: each change has to write itself, so the reopened file must
    // hold the complete result.
    JsonStore again(file);
    EXPECT_EQ(again.accounts().size(), 200u);
    for (int t = 0; t < 8; ++t) EXPECT_EQ(again.task_daily_published("task", 0, "t" + std::to_string(t)), 25);
}

TEST_F(JsonStoreTest, ProxyReaderFailsAsAWholeOnOneBadRow) {
    // The constructor accepts this row; its fields are checked only when proxies reads it. Account
    // rows behave differently: there a bad one is set apart and the rest are returned.
    write_bytes(file, R"({"proxy_profiles": [{"name": "p", "protocol": "http", "host": "h"}]})");
    JsonStore store(file);
    EXPECT_THROW(store.proxies(), RecordError);
    EXPECT_EQ(store.data["proxy_profiles"].size(), 1u);  // nothing dropped or repaired on read
}

// A row the account record refuses is set apart with the reason; the others stay readable, and the row stays in
// the file exactly as it was through later changes and loads.
TEST_F(JsonStoreTest, RefusedAccountRowHidesNoOtherAndStaysAsItIs) {
    // The message names the account when the row has a name. Without one it gives the position,
    // counted from 1, so index 1 in the array is reported as account 2.
    struct Case {
        const char* bad_row;
        const char* message;
    } cases[] = {
        {R"({"name": "乙", "group": "g2", "profile_dir": "/b", "port": 2, "followers": ["1万"]})",
         "账号“乙”的记录无法读取：账号记录无效：字段“followers”的值类型不正确。"},
        {R"({"name": "乙", "group": "g2", "profile_dir": "/b", "port": 2, "extra": 1})",
         "账号“乙”的记录无法读取：账号记录无效：未知字段“extra”。"},
        {R"({"group": "g2", "profile_dir": "/b", "port": 2})",
         "第 2 个账号的记录无法读取：账号记录无效：缺少必填字段“name”。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad_row);
        std::filesystem::remove(file);
        write_bytes(file, std::string(R"({"accounts": [{"name": "甲", "group": "g", "profile_dir": "/a", "port": 1},)") +
                              c.bad_row + R"(, {"name": "丙", "group": "g", "profile_dir": "/c", "port": 3}]})");
        const json bad = json::parse(c.bad_row);
        {
            JsonStore store(file);
            const auto stored = store.stored_accounts();
            ASSERT_EQ(stored.readable.size(), 2u);
            EXPECT_EQ(stored.readable[0].name, "甲");
            EXPECT_EQ(stored.readable[1].name, "丙");
            ASSERT_EQ(stored.refused.size(), 1u);
            EXPECT_EQ(stored.refused[0].position, 2u);
            EXPECT_EQ(stored.refused[0].row, bad);
            EXPECT_EQ(stored.refused[0].message(), c.message);
            EXPECT_EQ(store.accounts().size(), 2u);
            // A group named only by the refused row is still a group.
            const auto groups = store.groups();
            EXPECT_NE(std::find(groups.begin(), groups.end(), "g2"), groups.end());

            // Both changes touch the accounts section, one by adding a row and one by editing the
            // row next to the refused one.
            store.upsert_account(make_account("丁", "/d"));
            store.set_accounts_group({"/a"}, "g2");
        }
        JsonStore again(file);
        ASSERT_EQ(again.data["accounts"].size(), 4u);
        EXPECT_EQ(again.data["accounts"][1], bad);
        EXPECT_EQ(again.stored_accounts().refused.size(), 1u);
    }
}

TEST_F(JsonStoreTest, LegacyIdIsReadFromACopyWithoutChangingTheRow) {
    JsonStore store(file);
    // The row goes straight into data after loading, because a load would already have moved
    // douyin_id and left nothing old to read.
    store.data["accounts"].push_back(
        {{"name", "a"}, {"group", "g"}, {"profile_dir", "/a"}, {"port", 1}, {"douyin_id", "D"}});
    EXPECT_EQ(store.accounts().at(0).kuaishou_id, "D");
    EXPECT_TRUE(store.data["accounts"][0].contains("douyin_id"));
}

TEST_F(JsonStoreTest, ViolationSettingsAreShallowCopies) {
    // A wrong type here does not refuse the file, unlike in the sections tested above; the reader
    // gives an empty object instead.
    write_bytes(file, R"({"violation_settings": 5})");
    JsonStore store(file);
    EXPECT_EQ(store.violation_settings(), json::object());
    store.set_violation_settings({{"once_limit", 3}});
    auto copy = store.violation_settings();
    copy["once_limit"] = 9;
    EXPECT_EQ(store.violation_settings()["once_limit"], 3);
    // An array is not a settings object, so even after a reopen the reader has to give an empty
    // one.
    store.set_violation_settings(json::array());
    EXPECT_EQ(JsonStore(file).violation_settings(), json::object());
}

}  // namespace
}  // namespace qv
