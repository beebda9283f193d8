// The update client against the HTTPS imitation of the feed host: configuration, the choice of package,
// the address rules, redirects, and a download that is verified before it is kept.
#include "updater/client/update_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "core/base/endpoints.h"
#include "tests/imitations/update_feed/update_feed_server.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The client is told that this version is running, and feed() files the direct entry under the
// same number in "deltas". The names follow from the code: 1000013 % 100 gives V1.0.13, which is
// the name client() passes in.
constexpr long long RUNNING = 1000013;
const std::string FEED_PATH = "/downloads/updates/quorvane/latest.json";
const std::string PACKAGE_PATH = "/packages/delta-1000013-to-1000014.zip";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own temporary folder and its own feed server. The endpoints are reached
// through free functions and outlive a test, so SetUp saves them and TearDown puts them back.
class UpdateClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv_update_client_XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a mutable
        // string and is copied to dir_ only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        saved_ = endpoints();
        // Starting from the saved endpoints changes just the feed host and its CA. The default
        // configuration derives its feed address from them, so they must be set before a test
        // creates a configuration or a client.
        Endpoints seam = saved_;
        seam.update_feed = feed_.origin();
        seam.ca_file = feed_.ca_file().string();
        set_endpoints(seam);
        // 300,012 bytes: the distinct tail after the equal bytes makes a comparison fail if the
        // end of a download is lost.
        package_ = std::string(300000, 'p') + "package body";
    }
    void TearDown() override {
        // Needed even after a passing test, since one test clears the CA file and later tests
        // would then fail TLS.
        set_endpoints(saved_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path config_path() const { return dir_ / "assets" / "update_config.json"; }
    fs::path cache() const { return dir_ / "assets" / "update_cache"; }
    // Builds a new client on each call, and the constructor already rejects a malformed
    // configuration. A test can therefore rewrite config_path() and see the effect at its next
    // client().
    IncrementalUpdateClient client() const { return {config_path(), "V1.0.13", RUNNING}; }

    // An empty `sha` means the true digest of package_, so the default entry is valid and a test
    // passes a digest only to break it. The size is that of package_ whichever path is given.
    Json entry(long long target, const std::string& sha = "", const std::string& path = PACKAGE_PATH) const {
        return {{"targetVersionCode", target},
                {"url", feed_.origin() + path},
                {"sha256", sha.empty() ? sha256_of(package_) : sha},
                {"size", package_.size()}};
    }
    // A feed whose latest version is `latest`, with a direct entry for the running version.
    Json feed(long long latest, Json direct, Json universal = nullptr) const {
        // The version name comes from the last two digits of the code: 1000014 becomes V1.0.14.
        Json doc = {
            {"format", "velmora-update-feed-v1"},
            {"product", "quorvane"},
            {"latest",
             {{"versionCode", latest}, {"version", "V1.0." + std::to_string(latest % 100)}, {"notes", "最新说明"}}},
            {"deltas", Json::object()}};
        // A null `direct` leaves "deltas" as an empty object, which is how a test offers nothing
        // for the running version. A null `universal` leaves that key out altogether.
        if (!direct.is_null()) doc["deltas"][std::to_string(RUNNING)] = direct;
        if (!universal.is_null()) doc["universal"] = universal;
        return doc;
    }
    void publish(const Json& doc) { feed_.serve(FEED_PATH, doc.dump(), "application/json"); }

    // sha256_file reads from disk, so the bytes take a detour through a temporary file. The
    // process id in its name keeps test programs running side by side from overwriting each
    // other's file.
    static std::string sha256_of(const std::string& bytes) {
        const fs::path temp = fs::temp_directory_path() / ("qv_sha_" + std::to_string(::getpid()));
        write_file(temp, bytes);
        const std::string digest = sha256_file(temp);
        fs::remove(temp);
        return digest;
    }

    testing::UpdateFeedServer feed_;
    fs::path dir_;
    Endpoints saved_;
    std::string package_;
};

// Turns a throw into a string that can be compared. If nothing is thrown, the placeholder differs
// from each expected message, so a missing error fails the comparison instead of passing
// unnoticed.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no error>";
}

TEST_F(UpdateClientTest, ConfigurationIsCreatedWithDefaultsAndSavedKeysWin) {
    const Json created = ensure_update_config(config_path());
    EXPECT_EQ(created["feed_url"], feed_.origin() + FEED_PATH);
    EXPECT_EQ(created["allowed_hosts"], Json::array({"127.0.0.1"}));
    EXPECT_EQ(Json::parse(read_file(config_path())), created);

    // A saved file with only two keys: the missing "product" is filled in from the defaults, while
    // the saved address and the unknown key "extra" survive.
    write_file(config_path(), R"({"feed_url": "https://mirror.example/latest.json", "extra": 1})");
    const Json laid = ensure_update_config(config_path());
    EXPECT_EQ(laid["feed_url"], "https://mirror.example/latest.json");
    EXPECT_EQ(laid["product"], "quorvane");
    EXPECT_EQ(laid["extra"], 1);
    // The merge happens in memory only; the user's file must keep its exact bytes.
    EXPECT_EQ(read_file(config_path()), R"({"feed_url": "https://mirror.example/latest.json", "extra": 1})");

    // Only the start is compared, because the parser's own text follows it. rfind(prefix, 0) looks
    // at position 0 alone, so the result 0 means "begins with".
    write_file(config_path(), "{not json");
    EXPECT_EQ(error_of([&] { ensure_update_config(config_path()); }).rfind("更新配置读取失败：", 0), 0u);
    // Valid JSON that is not an object gets a different message, and constructing the client is
    // enough to raise it.
    write_file(config_path(), "[1, 2]");
    EXPECT_EQ(error_of([&] { client(); }), "更新配置格式错误。");
}

TEST_F(UpdateClientTest, CheckPicksThePackageForTheRunningVersion) {
    const std::string sha = sha256_of(package_);
    // "targetVersion" names a step that is not the latest version, for which the feed's "latest"
    // block gives no name.
    Json intermediate = entry(1000014);
    intermediate["targetVersion"] = "V1.0.14";
    Json upper = entry(1000014);
    // toupper is undefined for negative char values, hence the cast to unsigned char.
    upper["sha256"] = [&] {
        std::string s = sha;
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    Json as_text = feed(1000014, entry(1000014));
    as_text["latest"]["versionCode"] = "1000014";

    // A latest code of 1000013 or 1000012 is not above the running one, so the direct entry to
    // 1000014 is ignored. With latest 1000016, a direct step to 1000014 is still chosen although
    // the universal package reaches 1000015. Its name is "targetVersion" if given, otherwise the
    // code itself as text.
    const struct {
        const char* name;
        Json doc;
        std::optional<long long> target;  // no value: nothing to install
        bool universal = false;
        std::string version = "";
    } cases[] = {
        {"direct entry reaching the latest", feed(1000014, entry(1000014)), 1000014, false, "V1.0.14"},
        {"latest as decimal text", as_text, 1000014, false, "V1.0.14"},
        {"same version", feed(RUNNING, entry(1000014)), std::nullopt},
        {"older version", feed(1000012, entry(1000014)), std::nullopt},
        {"direct wins over universal", feed(1000015, entry(1000015), entry(1000015)), 1000015, false, "V1.0.15"},
        {"universal only", feed(1000015, nullptr, entry(1000015)), 1000015, true, "V1.0.15"},
        {"intermediate step with its own name", feed(1000016, intermediate, entry(1000015)), 1000014, false, "V1.0.14"},
        {"intermediate step without a name", feed(1000016, entry(1000014)), 1000014, false, "1000014"},
        {"upper-case digest", feed(1000014, upper), 1000014, false, "V1.0.14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish(c.doc);
        const std::optional<UpdateRelease> release = client().check();
        // ASSERT rather than EXPECT, because the lines below dereference both optionals.
        ASSERT_EQ(release.has_value(), c.target.has_value());
        if (!release) continue;
        EXPECT_EQ(release->version_code, *c.target);
        EXPECT_EQ(release->universal, c.universal);
        EXPECT_EQ(release->version, c.version);
        // `sha` is lower-case, so the upper-case row passes only if check() converts the digest.
        EXPECT_EQ(release->sha256, sha);
        EXPECT_EQ(release->size, package_.size());
        EXPECT_EQ(release->notes, "最新说明");
    }
}

// Each document starts as an acceptable feed and gets one fault, so the message can only come from
// the rule under test.
TEST_F(UpdateClientTest, CheckRefusesWhatItMustNotInstall) {
    Json wrong_product = feed(1000014, entry(1000014));
    wrong_product["product"] = "another";
    Json wrong_format = feed(1000014, entry(1000014));
    wrong_format["format"] = "velmora-update-feed-v2";
    Json http_package = feed(1000014, entry(1000014));
    // The host is on the allowed list here, which leaves the scheme as the only reason to refuse.
    http_package["deltas"][std::to_string(RUNNING)]["url"] = "http://127.0.0.1/p.zip";
    Json foreign_host = feed(1000014, entry(1000014));
    foreign_host["deltas"][std::to_string(RUNNING)]["url"] = "https://downloads.example.net/p.zip";
    Json bad_code = feed(1000014, entry(1000014));
    // Decimal text is accepted as a code, but the text has to be a whole number to its end. The
    // message quotes the JSON value, quotation marks included.
    bad_code["latest"]["versionCode"] = "1.0.14";

    // A universal package to 1000014 is no answer when the latest is 1000015: it has to reach the
    // latest version. A direct entry may stop short of the latest but not pass it, so 1000016
    // against 1000014 is refused. The two digest rows break the length and the alphabet
    // separately.
    const struct {
        const char* name;
        Json doc;
        std::string message;
    } cases[] = {
        {"wrong product", wrong_product, "服务器版本清单与当前软件不匹配。"},
        {"wrong format", wrong_format, "服务器版本清单格式不受支持。"},
        {"nothing for this version", feed(1000015, nullptr, entry(1000014)),
         "发现 V1.0.15，但服务器没有提供适用于当前版本 V1.0.13 的差分包或跨版本更新包。"},
        {"target beyond the latest", feed(1000014, entry(1000016)), "差分包目标版本不在有效升级链中。"},
        {"digest of 63 digits", feed(1000014, entry(1000014, std::string(63, 'a'))), "差分包缺少有效的 SHA256。"},
        {"digest that is not hexadecimal", feed(1000014, entry(1000014, std::string(64, 'g'))),
         "差分包缺少有效的 SHA256。"},
        {"package over http", http_package, "更新地址必须使用 HTTPS。"},
        {"package on a host not allowed", foreign_host, "更新地址不属于允许的腾讯云/CDN 域名。"},
        {"version code not a whole number", bad_code, "服务器版本清单中的版本号不是整数：\"1.0.14\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish(c.doc);
        EXPECT_EQ(error_of([&] { client().check(); }), c.message);
    }
}

TEST_F(UpdateClientTest, FeedAddressRulesAndFailuresOfTheFeedHost) {
    // Disabled: no request at all.
    write_file(config_path(), R"({"enabled": false})");
    // Disabled is reported as "no update", not as an error.
    EXPECT_FALSE(client().check().has_value());
    EXPECT_EQ(feed_.requests(FEED_PATH), 0);

    // An empty list of hosts allows the default feed host only, not every host.
    write_file(config_path(), R"({"allowed_hosts": []})");
    publish(feed(1000014, entry(1000014)));
    EXPECT_TRUE(client().check().has_value());
    Json elsewhere = feed(1000014, entry(1000014));
    elsewhere["deltas"][std::to_string(RUNNING)]["url"] = "https://localhost:1/p.zip";
    publish(elsewhere);
    EXPECT_EQ(error_of([&] { client().check(); }), "更新地址不属于允许的腾讯云/CDN 域名。");

    // A configured list that does not hold the feed's host refuses before any request.
    write_file(config_path(), R"({"allowed_hosts": [" CDN.example "]})");
    // Earlier steps have already fetched the feed, so the proof is an unchanged count rather than
    // zero.
    const int before = feed_.requests(FEED_PATH);
    EXPECT_EQ(error_of([&] { client().check(); }), "更新地址不属于允许的腾讯云/CDN 域名。");
    EXPECT_EQ(feed_.requests(FEED_PATH), before);

    // Host names compare without letter case or port.
    write_file(config_path(),
               R"({"allowed_hosts": ["127.0.0.1"], "feed_url": ")" + feed_.origin() + FEED_PATH + R"("})");
    publish(feed(1000014, entry(1000014)));
    EXPECT_TRUE(client().check().has_value());

    // Failures of the host itself.
    feed_.serve(FEED_PATH, "<html>maintenance</html>", "text/html");
    EXPECT_EQ(error_of([&] { client().check(); }).rfind("无法读取版本信息：", 0), 0u);
    // Nothing is served at the target, so the redirect is followed first and the final status is
    // what gets reported.
    feed_.redirect(FEED_PATH, "/gone.json");
    EXPECT_EQ(error_of([&] { client().check(); }), "无法读取版本信息：HTTP 404");
    // TLS is verified: without the test CA the imitation's certificate is refused.
    Endpoints without_ca = endpoints();
    without_ca.ca_file.clear();
    set_endpoints(without_ca);
    // A good feed is published first, which leaves the certificate as the only possible cause of
    // the failure.
    publish(feed(1000014, entry(1000014)));
    EXPECT_EQ(error_of([&] { client().check(); }).rfind("无法读取版本信息：", 0), 0u);
}

TEST_F(UpdateClientTest, RedirectsAreFollowedOnlyToHttpsOnAnAllowedHost) {
    publish(feed(1000014, entry(1000014)));
    feed_.serve("/mirror/latest.json", feed(1000014, entry(1000014)).dump(), "application/json");
    // The last colon is the one before the port; the first belongs to "https:".
    const int port = std::stoi(feed_.origin().substr(feed_.origin().rfind(':') + 1));

    // A relative target stays on the feed's own host and scheme, so it passes both rules.
    feed_.redirect(FEED_PATH, "/mirror/latest.json");
    EXPECT_TRUE(client().check().has_value());
    EXPECT_EQ(feed_.requests("/mirror/latest.json"), 1);

    // Same host and port as before, so only the scheme can be refused; the next redirect changes
    // only the host name.
    feed_.redirect(FEED_PATH, "http://127.0.0.1:" + std::to_string(port) + "/mirror/latest.json");
    EXPECT_EQ(error_of([&] { client().check(); }), "更新地址必须使用 HTTPS。");
    feed_.redirect(FEED_PATH, "https://localhost:" + std::to_string(port) + "/mirror/latest.json");
    EXPECT_EQ(error_of([&] { client().check(); }), "更新地址不属于允许的腾讯云/CDN 域名。");
    // The single request is the one from the accepted redirect above.
    EXPECT_EQ(feed_.requests("/mirror/latest.json"), 1) << "a refused redirect is never fetched";

    // The package's address obeys the same rule.
    feed_.serve(FEED_PATH, feed(1000014, entry(1000014, "", "/moved.zip")).dump(), "application/json");
    feed_.redirect("/moved.zip", "https://localhost:" + std::to_string(port) + PACKAGE_PATH);
    // check() succeeds because the address in the feed is on an allowed host. The bad redirect
    // comes to light only when the package is fetched, so download() has to apply the rule again.
    const UpdateRelease release = *client().check();
    EXPECT_EQ(error_of([&] { client().download(release, cache()); }), "更新地址不属于允许的腾讯云/CDN 域名。");
    EXPECT_EQ(feed_.requests(PACKAGE_PATH), 0);
    feed_.redirect("/moved.zip", PACKAGE_PATH);
    feed_.serve(PACKAGE_PATH, package_);
    EXPECT_EQ(read_file(client().download(release, cache())), package_);
}

TEST_F(UpdateClientTest, DownloadKeepsOnlyAVerifiedPackage) {
    feed_.serve(PACKAGE_PATH, package_);
    publish(feed(1000014, entry(1000014)));
    const UpdateRelease release = *client().check();
    // The file takes its name from the last part of the package address.
    const fs::path package = cache() / "delta-1000013-to-1000014.zip";

    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    const auto record = [&](std::uint64_t received, std::uint64_t total) { reports.emplace_back(received, total); };
    EXPECT_EQ(client().download(release, cache(), record), package);
    EXPECT_EQ(read_file(package), package_);
    ASSERT_FALSE(reports.empty());
    const std::pair<std::uint64_t, std::uint64_t> whole{package_.size(), package_.size()};
    // The last report must have received equal to total, here 300,012 of 300,012, so that a
    // progress bar ends full.
    EXPECT_EQ(reports.back(), whole);
    EXPECT_FALSE(fs::exists(cache() / "delta-1000013-to-1000014.zip.part"));

    // A verified package already there is reused without any request.
    reports.clear();
    const int fetched = feed_.requests(PACKAGE_PATH);
    client().download(release, cache(), record);
    // Reuse still reports once, so the caller sees progress even though nothing is fetched.
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(feed_.requests(PACKAGE_PATH), fetched);

    // Failed downloads leave no partial file, and a package file already there stays as it was.
    write_file(package, "an older, unverified download");
    UpdateRelease wrong_hash = release;
    wrong_hash.sha256 = std::string(64, 'b');
    UpdateRelease wrong_size = release;
    // One byte less than the server sends, with the right digest, so the size check alone has to
    // catch it.
    wrong_size.size = package_.size() - 1;
    const struct {
        const char* name;
        std::function<void()> prepare;
        UpdateRelease release;
        std::string message;  // the start of the error text
    } cases[] = {
        {"bad hash", [] {}, wrong_hash, "差分包 SHA256 校验失败，已拒绝安装。"},
        {"size differs from the feed", [] {}, wrong_size, "差分包大小与版本清单不符，已拒绝安装。"},
        {"truncated download", [&] { feed_.truncate(PACKAGE_PATH); }, release, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const std::string error = error_of([&] { client().download(c.release, cache()); });
        // An empty expected message matches any text, even "<no error>". For the truncated row
        // this line is what demands a failure.
        EXPECT_NE(error, "<no error>");
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
        EXPECT_FALSE(fs::exists(cache() / "delta-1000013-to-1000014.zip.part"));
        EXPECT_EQ(read_file(package), "an older, unverified download");
    }
}

}  // namespace
}  // namespace qv
