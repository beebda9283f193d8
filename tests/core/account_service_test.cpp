// Account profiles, ports and launches, with a stand-in browser where the real one adds nothing.
#include "core/accounts/account_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/browser/chrome_lookup.h"
#include "core/base/endpoints.h"
#include "core/store/json_store.h"
#include "core/base/local_secret.h"
#include "core/base/platform_config.h"
#include "core/browser/profile_browser.h"
#include "core/base/service_constants.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "tests/support/error_text.h"
#include "tests/support/temp_home.h"

using namespace std::chrono_literals;
using qv::testing::error_of;
namespace fs = std::filesystem;

namespace qv {
namespace {

// A stand-in browser: records its arguments, then serves "/json/version" on its DevTools port, or exits at once.
// Started through its interpreter directly (no env), so the process keeps the name "chromium".
const char* FAKE_CHROME = R"PY(#!/usr/bin/python3
import os, sys, json, http.server
with open(os.environ["QV_FAKE_CHROME_ARGV"], "w") as f:
    json.dump(sys.argv[1:], f)
if os.environ.get("QV_FAKE_CHROME_MODE") == "exit":
    sys.exit(3)
# "/json/list" answers no pages at all (a login check can never decide) unless a script of answers is given.
port = int([a for a in sys.argv if a.startswith("--remote-debugging-port=")][0].split("=", 1)[1])
class H(http.server.BaseHTTPRequestHandler):
    served = 0
    def do_GET(self):
        body = json.dumps({"webSocketDebuggerUrl": "ws://127.0.0.1:%d/devtools/browser/x" % port}).encode()
        if self.path.startswith("/json/list"):
            body = b"[]"
            script = os.environ.get("QV_FAKE_CHROME_LIST")
            if script:  # one scripted answer per request, the last one repeated; "error" answers 500
                answers = json.load(open(script))
                answer = answers[min(H.served, len(answers) - 1)]
                H.served += 1
                if answer == "error":
                    self.send_response(500); self.send_header("Content-Length", "0"); self.end_headers(); return
                body = json.dumps(answer).encode()
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

// Occupies a loopback port for as long as the object lives. If the port cannot be bound or
// listened on, fd is -1, so users have to check it before relying on the port being busy.
struct Listener {
    int fd = -1;
    explicit Listener(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets the bind succeed although closed connections from an earlier run may still linger
        // on the port.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Nothing ever calls accept. The kernel completes connections into the backlog by itself,
        // which is enough for a probe to find the port taken.
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
            close(fd);
            // Marks the failure for the caller and keeps the destructor from closing the
            // descriptor a second time.
            fd = -1;
        }
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
};

// Runs the service with the scripted browser above in place of Chromium. The script is steered
// through environment variables, which each launched process inherits, and reports its arguments
// through a file. Store and service are created at first use, so a test can prepare the config
// file on disk before either of them reads it.
class AccountServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        chrome_ = home_.path() / "bin" / "chromium";  // named like the browser, so profile matching sees it
        testing::write_bytes(chrome_, FAKE_CHROME);
        // The script is executed as a program, so it needs the execute permission that a freshly
        // written file lacks.
        fs::permissions(chrome_, fs::perms::owner_all);
        argv_file_ = home_.path() / "argv.json";
        ::setenv("QV_FAKE_CHROME_ARGV", argv_file_.c_str(), 1);
        ::setenv("QV_FAKE_CHROME_MODE", "serve", 1);
    }
    // Every stand-in browser of this test runs with a path inside the test's own folder.
    void TearDown() override {
        // Browsers are recognised by this test's folder in their arguments. That also catches
        // those started by foreign_browser, which the service does not keep, and leaves browsers
        // of other tests running.
        const std::string mine = home_.path().string();
        for (const auto& p : list_processes())
            for (const auto& arg : p.cmdline)
                if (arg.find(mine) != std::string::npos) {
                    kill_process(p.pid);
                    break;
                }
    }
    // The config file is read when the store is first asked for, so a test that writes the file
    // itself must do so before calling this or service().
    JsonStore& store() {
        if (!store_) store_ = std::make_unique<JsonStore>(home_.path() / "assets" / "config.json");
        return *store_;
    }
    // Building the service already repairs the stored ports. The program is replaced right after
    // that, before a caller can launch anything.
    AccountService& service() {
        if (!service_) {
            service_ = std::make_unique<AccountService>(home_.path(), store());
            service_->chrome_program = chrome_;
        }
        return *service_;
    }
    // The script stores its arguments without the program's own name, so index 0 is the first
    // switch. Each start overwrites the file, so this shows the latest launch only.
    std::vector<std::string> recorded_argv() {
        return nlohmann::json::parse(testing::read_bytes(argv_file_)).get<std::vector<std::string>>();
    }

    // Account browsers take ports of the fixed DevTools range, chosen by probing; tests of other processes that
    // launch into that range wait for each other so that two never pick the same port.
    FileLock ports_lock_{std::filesystem::temp_directory_path() / "qv-account-debug-ports.lock",
                         std::chrono::minutes(10), "account port range busy"};
    // Destroyed after the store and the service that work inside it, and before the port lock is
    // released.
    testing::TempHome home_;
    fs::path chrome_, argv_file_;
    std::unique_ptr<JsonStore> store_;
    std::unique_ptr<AccountService> service_;
};

TEST_F(AccountServiceTest, PortRepairAtStart) {
    // The lowest port nobody listens on is taken by a live listener: the repair must pass it over.
    const int busy = free_port();
    // Holds the port for the whole test, so the repair meets a live listener when it probes.
    Listener listener(busy);
    ASSERT_GE(listener.fd, 0);
    // The port is kept as raw JSON because stored values may be numbers or text. "keeps" tells
    // whether the repair has to leave the value as it is.
    struct Row {
        std::string name;
        nlohmann::ordered_json port;
        bool keeps;
    };
    // 80 and 10000 lie outside the range, "abc" and the empty text are no numbers, and the second
    // 9600 repeats the first. The first 9600 and the text "9601" are usable, so those two stay.
    const std::vector<Row> rows = {
        {"text", "abc", false}, {"http", 80, false},       {"first", 9600, true}, {"second", 9600, false},
        {"high", 10000, false}, {"as text", "9601", true}, {"empty", "", false},
    };
    // The document is built by hand because an Account holds its port as a number and could not
    // carry "abc" or an empty text.
    auto doc = JsonStore::default_document();
    for (const auto& r : rows)
        doc["accounts"].push_back({{"name", r.name},
                                   {"group", "未分组"},
                                   {"profile_dir", (home_.path() / "账号文件夹" / r.name).string()},
                                   {"port", r.port}});
    // The file has to be complete before service() below opens the store.
    testing::write_bytes(home_.path() / "assets" / "config.json", JsonStore::serialise(doc));

    service();
    // A second store reads the file afresh, which shows that the repaired ports were written to
    // disk and not only changed in memory.
    JsonStore reloaded(home_.path() / "assets" / "config.json");
    auto accounts = reloaded.accounts();
    ASSERT_EQ(accounts.size(), rows.size());
    std::set<int> seen;
    int last_new = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& a = accounts[i];
        SCOPED_TRACE(rows[i].name);
        // insert reports false for a port seen before, so this covers kept and newly given ports
        // alike.
        EXPECT_TRUE(seen.insert(a.port).second);
        EXPECT_GE(a.port, KUAISHOU_DEBUG_PORT_START);
        EXPECT_LE(a.port, KUAISHOU_DEBUG_PORT_END);
        if (rows[i].keeps) {
            // A port kept from text is compared by its number: "9601" in the file has to come back
            // as 9601.
            EXPECT_EQ(nlohmann::ordered_json(a.port),
                      rows[i].port.is_string() ? nlohmann::ordered_json(std::stoi(rows[i].port.get<std::string>()))
                                               : rows[i].port);
        } else {
            EXPECT_NE(a.port, busy);
            // Five rows get new ports. last_new starts at 0, so the first of them passes and each
            // later one must lie higher.
            EXPECT_GT(a.port, last_new);  // handed out in store order, ascending
            last_new = a.port;
        }
    }
}

// A label is refused for what it contains, for a name already in the store, or for a folder
// already taken by a record or on disk. Each refusal has to come before a browser starts.
TEST_F(AccountServiceTest, CreationRefusals) {
    Account old;
    old.name = "已有账号";
    old.group = "未分组";
    // The folder's name differs from the account's name, so the label "shop" can only collide with
    // the folder. It also differs in case, which the comparison has to ignore.
    old.profile_dir = (service().profile_root / "Shop").string();
    old.port = 9700;
    store().upsert_account(old);
    // A row the account record refuses still holds its name and folder.
    store().with_data([&](auto& data) {
        // The list in "followers" makes this row unreadable as an account, yet both its name and
        // its folder must still count as taken.
        data["accounts"].push_back({{"name", "坏账号"},
                                    {"group", "未分组"},
                                    {"profile_dir", (service().profile_root / "Bad").string()},
                                    {"port", 9701},
                                    {"followers", {"1万"}}});
    });
    // This folder has no record at all; its presence on disk is enough to refuse the label.
    fs::create_directories(service().profile_root / "占用");
    const std::string chars = "账号备注名称不能包含 < > : \" / \\ | ? *，也不能以点或空格结尾。";
    struct Case {
        std::string label;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {"  ", "请先填写账号备注名称。"},
             {"a/b", chars},
             {"名称.", chars},
             {"问号?", chars},
             {"已有账号", "已经存在同名账号记录，请换一个备注名称。"},
             {"占用", "账号文件夹“占用”已经存在，请换一个备注名称。"},
             {"shop", "账号文件夹“shop”已经存在，请换一个备注名称。"},  // another account's folder, other case
             {"坏账号", "已经存在同名账号记录，请换一个备注名称。"},
             {"bad", "账号文件夹“bad”已经存在，请换一个备注名称。"},
         }) {
        EXPECT_EQ(error_of([&] { service().create_and_launch("", c.label); }), c.message) << c.label;
    }
    EXPECT_FALSE(fs::exists(argv_file_));  // no browser was started

    // A group whose switched-on proxy vanished from the proxy list (a hand edit or an older file).
    ProxyEndpoint gone;
    gone.name = "gone";
    gone.protocol = "http";
    gone.host = "127.0.0.1";
    gone.port = 3128;
    // The proxy has to exist while the group is bound to it and switched on. It is taken away only
    // afterwards.
    store().upsert_proxy(gone);
    store().add_group("带代理");
    store().set_group_proxy("带代理", gone.proxy_id);
    store().set_group_proxy_enabled("带代理", true);
    // Emptying the list in the raw document leaves the group's binding in place, so it points to a
    // proxy that is gone.
    store().with_data([](auto& data) { data["proxy_profiles"] = nlohmann::ordered_json::array(); });
    EXPECT_EQ(error_of([&] { service().create_and_launch("带代理", "新账号"); }),
              "账号分组绑定的代理IP已经不存在，已阻止使用本机直连启动。");
    // The refusal comes before the profile folder is made, so the label stays free for another
    // try.
    EXPECT_FALSE(fs::exists(service().profile_root / "新账号"));
    // Two rows are stored, but accounts() leaves out the one that cannot be read, so only "已有账号"
    // is counted.
    EXPECT_EQ(store().accounts().size(), 1u);
}

// Follows an account from creation to deletion: the record, the folder and the running browser
// appear together and have to disappear together.
TEST_F(AccountServiceTest, CreationLaunchesWithTheListedSwitchesAndKeepsTheBrowser) {
    auto a = service().create_and_launch("  ", " 新账号 ");
    EXPECT_EQ(a.name, "新账号");
    // A blank group falls back to the default group instead of being stored empty.
    EXPECT_EQ(a.group, "未分组");
    EXPECT_EQ(a.status, "等待登录");
    EXPECT_TRUE(fs::is_directory(service().profile_root / "新账号"));
    ASSERT_EQ(store().accounts().size(), 1u);
    EXPECT_EQ(store().accounts()[0].port, a.port);
    auto argv = recorded_argv();
    ASSERT_GE(argv.size(), 6u);
    // Without a proxy the profile folder is the first switch. With one, the proxy switches stand
    // before it, as the next test shows.
    EXPECT_EQ(argv[0], "--user-data-dir=" + (service().profile_root / "新账号").string());
    EXPECT_EQ(argv[1], "--remote-debugging-port=" + std::to_string(a.port));
    EXPECT_EQ(argv[2], "--new-window");
    // The address to open has to be the last argument, after all switches.
    EXPECT_EQ(argv.back(), HOME_URL());
    for (auto& s : argv) EXPECT_EQ(s.find("--remote-allow-origins"), std::string::npos);
    // The pid is kept here because the service forgets the process once the account is deleted.
    auto pid = service()._process_of("新账号");
    ASSERT_TRUE(pid);
    EXPECT_TRUE(process_alive(*pid));

    // Deleting ends the kept browser, removes the folder and then the record.
    service().delete_account(a);
    EXPECT_FALSE(fs::exists(service().profile_root / "新账号"));
    EXPECT_TRUE(store().accounts().empty());
    EXPECT_FALSE(service()._process_of("新账号"));
    // The browser is a child of the test process, so its end is confirmed by waiting for it; an
    // ended child remains in the process table until then.
    EXPECT_TRUE(wait_child(*pid, 5s));
}

// The scripted browser records its arguments and exits before it serves DevTools. A failed
// creation has to undo its folder and record, and when a proxy was in use it also has to withdraw
// that proxy's earlier good result.
TEST_F(AccountServiceTest, ABrowserThatEndsAtOnceRollsBackAndWithdrawsTheGroupProxyCheck) {
    ::setenv("QV_FAKE_CHROME_MODE", "exit", 1);
    EXPECT_EQ(error_of([&] { service().create_and_launch("", "失败账号"); }),
              "账号浏览器没有正常启动或无法访问目标页面");
    // With the folder and the record gone, the same label can be used again, as the proxy case
    // below does.
    EXPECT_FALSE(fs::exists(service().profile_root / "失败账号"));
    EXPECT_TRUE(store().accounts().empty());

    ProxyEndpoint p;
    p.name = "p";
    p.protocol = "http";
    p.host = "127.0.0.1";
    p.port = 3128;
    // These fields describe a proxy that has passed its test. The group would otherwise be refused
    // before a browser is started, and the launch failure could not be reached.
    p.status = "连接正常";
    p.last_checked = 1.0;
    p.validation_revision = PROXY_VALIDATION_REVISION;
    p.last_ip = "127.0.0.1";
    p.platform_status = "可访问";
    p.chrome_status = "出口一致";
    // Computed after protocol, host and port are set, so that it fits the configuration being
    // stored.
    p.config_fingerprint = service().proxies._proxy_fingerprint(p);
    store().upsert_proxy(p);
    store().add_group("代理组");
    store().set_group_proxy("代理组", p.proxy_id);
    store().set_group_proxy_enabled("代理组", true);
    auto message = error_of([&] { service().create_and_launch("代理组", "失败账号"); });
    // The plain launch error is wrapped in a message that names the proxy as the thing to test
    // again.
    EXPECT_EQ(message,
              "账号浏览器未能使用已保存代理启动，请先重新检测代理：账号浏览器没有正常启动或无法访问目标页面。");
    auto argv = recorded_argv();
    // Recorded arguments show that the browser really was started and that the failure came after
    // that.
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0].rfind("--proxy-server=", 0), 0u);  // proxy switches come first
    EXPECT_FALSE(fs::exists(service().profile_root / "失败账号"));
    EXPECT_TRUE(store().accounts().empty());
    auto stored = store().proxies().at(0);
    EXPECT_EQ(stored.status, "检测失败");
    EXPECT_EQ(stored.status_detail, "创建账号时实际Chrome启动/访问失败：账号浏览器没有正常启动或无法访问目标页面");
    // An empty fingerprint and revision 0 mean that no earlier test counts any more, which is what
    // makes the next creation in this group fail early.
    EXPECT_TRUE(stored.config_fingerprint.empty());
    EXPECT_EQ(stored.validation_revision, 0);
    // Until it is tested again the group refuses new accounts before anything starts.
    EXPECT_EQ(error_of([&] { service().create_and_launch("代理组", "再来"); }).rfind("请先重新检测代理：", 0), 0u);

    // A validated proxy whose password cannot be decrypted: its relay never starts, and no folder stays behind
    // to block the label.
    ProxyEndpoint locked = p;
    // The local p still carries the passed test, since only the stored record was withdrawn. The
    // new id makes the copy a second proxy instead of an update of the first.
    locked.proxy_id = new_proxy_id();
    locked.auth_mode = "username_password";
    locked.username = "user";
    locked.password_secret = "dpapi:AAAA";
    // The login fields have changed since the copy was made, so the fingerprint is computed again.
    // This keeps the proxy counted as tested and lets the creation get as far as the password.
    locked.config_fingerprint = service().proxies._proxy_fingerprint(locked);
    store().upsert_proxy(locked);
    store().add_group("坏密码");
    store().set_group_proxy("坏密码", locked.proxy_id);
    store().set_group_proxy_enabled("坏密码", true);
    // Removes the record of the earlier launch, so that the file's absence at the end shows that
    // no browser was started here.
    fs::remove(argv_file_);
    // rfind with position 0 is a prefix test, so the message may carry further detail after the
    // fixed part.
    EXPECT_EQ(error_of([&] { service().create_and_launch("坏密码", "无文件夹"); }).rfind(SECRET_UNPROTECT_FAILED, 0),
              0u);
    EXPECT_FALSE(fs::exists(service().profile_root / "无文件夹"));
    EXPECT_FALSE(fs::exists(argv_file_));
}

// Deleting an account removes a whole folder tree, so the folder must truly lie below the profile
// root. When it does not, both the folder and the record stay.
TEST_F(AccountServiceTest, DeletionStaysInsideTheProfileRoot) {
    auto outside = home_.path() / "外面";
    fs::create_directories(outside);
    auto link = service().profile_root / "链接";
    // By its path the link lies inside the root, but its target lies outside. A check on the path
    // text alone would accept it.
    fs::create_directory_symlink(outside, link);
    struct Case {
        std::string name;
        fs::path folder;
        std::string message;
        bool record_kept;
    };
    // The root itself is refused too, as deleting it would take every profile with it. A folder
    // that is already gone is no error, and its record is still removed.
    for (const auto& c : std::vector<Case>{
             {"外部", outside, "账号目录不在软件的“账号文件夹”内，为避免误删，仅取消账号记录失败。", true},
             {"根目录", service().profile_root, "账号目录不在软件的“账号文件夹”内，为避免误删，仅取消账号记录失败。",
              true},
             {"链接", link, "账号目录不在软件的“账号文件夹”内，为避免误删，仅取消账号记录失败。", true},
             {"已不存在", service().profile_root / "已不存在", "(no error)", false},
         }) {
        Account a;
        a.name = c.name;
        a.group = "未分组";
        a.profile_dir = c.folder.string();
        a.port = free_port();
        store().upsert_account(a);
        EXPECT_EQ(error_of([&] { service().delete_account(a); }), c.message) << c.name;
        bool kept = false;
        for (auto& s : store().accounts()) kept = kept || s.name == c.name;
        EXPECT_EQ(kept, c.record_kept) << c.name;
    }
    // Both folders have to be there after all four deletions, including the one reached through
    // the link.
    EXPECT_TRUE(fs::is_directory(outside));
    EXPECT_TRUE(fs::is_directory(service().profile_root));
}

// A browser of some profile that this service did not start (a publishing job's, a login check's).
int foreign_browser(const fs::path& program, const fs::path& profile, int port, bool headless) {
    SpawnOptions o;
    // The full profile path among the arguments is what ties the process to an account, and it
    // also lets TearDown find it.
    o.args = {"--user-data-dir=" + profile.string(), "--remote-debugging-port=" + std::to_string(port)};
    if (headless) o.args.push_back("--headless=new");
    o.stdout_mode = o.stderr_mode = StdStream::Null;
    int pid = spawn_process(program, o);
    // Waits at most 100 times 100 ms, about ten seconds. The pid is returned even if the port
    // never answers, so a caller that depends on it has to check.
    for (int i = 0; i < 100 && !devtools_ready(port); ++i) std::this_thread::sleep_for(100ms);
    return pid;
}

// Builds the record only; a test that needs it in the store adds it itself. The name is taken from
// the folder, so _process_of can be asked with the same text.
Account account_at(const fs::path& folder, int port, const std::string& status = "等待登录") {
    Account a;
    a.name = folder.filename().string();
    a.group = "未分组";
    a.profile_dir = folder.string();
    a.port = port;
    a.status = status;
    return a;
}

// Opening an account for the operator must end a headless browser that holds the same profile. The
// match has to cover the whole path, because "账号1" is also the beginning of "账号10".
TEST_F(AccountServiceTest, OpeningReplacesAHeadlessBrowserOfTheWholeProfilePathOnly) {
    auto& s = service();
    // Nothing listens on port1 yet, so a second search could return it again. It is therefore
    // excluded by name.
    const int port1 = free_port(), port10 = free_port(KUAISHOU_DEBUG_PORT_START, KUAISHOU_DEBUG_PORT_END, {port1});
    auto one = account_at(s.profile_root / "账号1", port1);
    auto ten = account_at(s.profile_root / "账号10", port10);
    int headless = foreign_browser(chrome_, one.profile_dir, port1, true);
    int neighbour = foreign_browser(chrome_, ten.profile_dir, port10, true);
    ASSERT_TRUE(devtools_ready(port1));

    s.open_visual(one);
    EXPECT_TRUE(wait_child(headless, 5s));  // the headless browser of 账号1 was ended
    EXPECT_TRUE(process_alive(neighbour));  // 账号10 merely starts with the same text
    // The service now keeps a browser of its own for the profile, and its pid must differ from the
    // headless one that was ended.
    auto pid = s._process_of("账号1");
    ASSERT_TRUE(pid);
    EXPECT_NE(*pid, headless);
    EXPECT_TRUE(devtools_ready(port1));
    // The file holds the arguments of the latest start, which is the visible browser and not the
    // two started by the test.
    auto argv = recorded_argv();
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--new-window"), argv.end());
    EXPECT_EQ(argv.back(), CREATOR_HOME_URL());
    // The service does not keep this browser, so the test has to end it and collect the child
    // itself.
    kill_process_tree(neighbour);
    wait_child(neighbour, 5s);
}

// The scripted browser lists no pages, so the check runs out of time without an answer. That must
// not turn a good login into a bad one, nor leave a browser behind.
TEST_F(AccountServiceTest, AnUndecidedLoginCheckKeepsAGoodStateAndClosesOnlyItsOwnBrowser) {
    auto& s = service();
    struct Case {
        std::string before, status, saved_suffix;
    };
    // A good state stays and its saved detail gets the suffix. A lost login does not stay as it
    // was but becomes "检测未完成", without the suffix.
    for (const auto& c : std::vector<Case>{{"登录正常", "登录正常", "；最近一次发布会话登录验证正常"},
                                           {"登录失效", "检测未完成", ""}}) {
        auto a = account_at(s.profile_root / ("检测" + c.before), free_port(), c.before);
        store().upsert_account(a);
        auto [ok, detail] = s.validate_login(a);
        // The result is false in both rows, even where the stored status remains good, because
        // this check by itself confirmed nothing.
        EXPECT_FALSE(ok);
        EXPECT_EQ(detail, "本次独立检测未完成：尚未检测到创作者中心账号页面");
        // The account was added last, so its record is the last one in the store.
        auto saved = store().accounts().back();
        EXPECT_EQ(saved.status, c.status);
        EXPECT_EQ(saved.status_detail, detail + c.saved_suffix);
        EXPECT_FALSE(devtools_ready(a.port));  // the browser the check started is gone
        auto argv = recorded_argv();
        EXPECT_NE(std::find(argv.begin(), argv.end(), "--headless=new"), argv.end());
    }
    // A browser that already answered is only read, never closed.
    auto running = account_at(s.profile_root / "已打开", free_port());
    // Started without the headless switch and outside the service, like a browser the operator is
    // using.
    int pid = foreign_browser(chrome_, running.profile_dir, running.port, false);
    store().upsert_account(running);
    EXPECT_FALSE(s.validate_login(running).first);
    EXPECT_TRUE(process_alive(pid));
    kill_process_tree(pid);
    wait_child(pid, 5s);
}

// Feeds the check a scripted series of tab lists, one per poll. The creator page has to be seen in
// several polls before the login counts as good, while a login route or login title decides
// against it.
TEST_F(AccountServiceTest, LoginCheckCountsStableCreatorPolls) {
    Endpoints e;
    e.creator_centre = "http://127.0.0.1:9";
    set_endpoints(e);
    const nlohmann::json creator = {
        {{"type", "page"}, {"url", "http://127.0.0.1:9/profile"}, {"title", "创作者服务平台"}}};
    // A readable list without the creator page, unlike "error", which is a failed request and says
    // nothing about the page.
    const nlohmann::json other = {{{"type", "page"}, {"url", "about:blank"}, {"title", ""}}};
    // The route is in capitals and the creator path appears only in the query. The check has to
    // ignore case and must not take the query for the page's own route.
    const nlohmann::json login_route = {
        {{"type", "page"}, {"url", "http://127.0.0.1:9/LOGIN?r=/profile"}, {"title", "x"}}};
    // The address is the right one here, so only the title gives the login page away.
    const nlohmann::json login_title = {
        {{"type", "page"}, {"url", "http://127.0.0.1:9/profile"}, {"title", "登录 - 平台"}}};
    struct Case {
        std::string what;
        nlohmann::json answers;
        bool ok;
        std::string status;
    };
    // In the first row the count goes 1, 2, stays 2 on the error and then reaches 3. In the second
    // it goes 1, 2, 0, 1, 2, 0 and then stays there, because the last answer repeats, so two
    // sightings in a row are not enough.
    for (const auto& c : std::vector<Case>{
             {"an unreadable list keeps the count", {creator, creator, "error", creator}, true, "登录正常"},
             {"a missing page restarts the count",
              {creator, creator, other, creator, creator, other},
              false,
              "检测未完成"},
             {"the login route", {creator, login_route}, false, "登录失效"},
             {"a login title", {login_title}, false, "登录失效"},
         }) {
        SCOPED_TRACE(c.what);
        auto script = home_.path() / "answers.json";
        // Each round starts a new browser process whose answer counter begins at 0, so the
        // rewritten script is played from its first entry.
        testing::write_bytes(script, c.answers.dump());
        ::setenv("QV_FAKE_CHROME_LIST", script.c_str(), 1);
        // The folder is the same in each round, so the record is replaced and the status left by
        // the previous round is reset to "等待登录".
        auto a = account_at(service().profile_root / "检测", free_port());
        store().upsert_account(a);
        EXPECT_EQ(service().validate_login(a).first, c.ok);
        EXPECT_EQ(store().accounts().back().status, c.status);
    }
    ::unsetenv("QV_FAKE_CHROME_LIST");
}

// The rule looks only at the account's name and the names of busy accounts, so it is called
// without a service, a store or a browser.
TEST_F(AccountServiceTest, BrowsersOfBusyAccountsAreNotClosable) {
    Account a;
    a.name = "忙碌账号";
    EXPECT_EQ(error_of([&] {
                  // The account stands second in the list, so the whole list has to be searched
                  // and not just its first entry.
                  AccountService::require_browser_closable(a, {"别的", "忙碌账号"});
              }),
              "【忙碌账号】有排队中或正在运行的发布任务，不能关闭它的浏览器。请先停止该账号的任务后重试。");
    EXPECT_EQ(error_of([&] { AccountService::require_browser_closable(a, {"别的"}); }), "(no error)");
}

}  // namespace
}  // namespace qv
