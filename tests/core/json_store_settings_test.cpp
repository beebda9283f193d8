// Service settings: the address checks, AI provider settings with their protected key, the website cache, and
// that no secret ever reaches the state file in clear.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/endpoints.h"
#include "core/store/json_store.h"
#include "core/base/local_secret.h"
#include "platform/secret_key.h"
#include "tests/support/temp_home.h"

namespace qv {
namespace {

using json = nlohmann::ordered_json;
using testing::message_of;
using testing::read_bytes;

// Drives the settings side of JsonStore: address checks, AI provider choice and keys, the website
// cache, and what happens when protecting a key or writing the file fails. The fixture opens a
// store on a path inside a temporary home. Tests change settings through the setters or directly
// in data, then look at the result through the same store, through a second JsonStore on the same
// path to prove it was saved, or in the raw bytes. Secrets are stored in protected form and become
// readable again only under the home whose key protected them.
class SettingsTest : public ::testing::Test {
protected:
    // The whitelist address gets a recognisable value so that a default can be told from a stored
    // one; the AI addresses keep the values of Endpoints{}, which a later check relies on.
    void SetUp() override {
        Endpoints e;
        e.whitelist_service = "https://whitelist.example";
        set_endpoints(e);
        store = std::make_unique<JsonStore>(file);
    }
    // Declared first because file is built from it, and so destroyed last, after the store that
    // works inside it.
    testing::TempHome home;
    std::filesystem::path file = home.path() / "assets" / "config.json";
    std::unique_ptr<JsonStore> store;
};

TEST_F(SettingsTest, WhitelistAddressChecks) {
    const std::string https_only = "本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。";
    struct Case {
        const char* input;
        const char* stored;  // nullptr: refused with `error`
        // The HTTPS text also answers a foreign scheme, a missing scheme, an empty host and an
        // unclosed bracket. "  ///  " is reduced to nothing and so gets the message for a missing
        // address.
        std::string error;
    } cases[] = {
        {" https://proxy.example.com/api// ", "https://proxy.example.com/api", ""},
        {"HTTPS://Proxy.Example.com", "HTTPS://Proxy.Example.com", ""},
        {"http://localhost:8080/", "http://localhost:8080", ""},
        {"http://127.0.0.1:9/x", "http://127.0.0.1:9/x", ""},
        {"http://[::1]:8080", "http://[::1]:8080", ""},
        {"HTTP://LOCALHOST", "HTTP://LOCALHOST", ""},
        {"http://127.0.0.1@evil.example", nullptr, https_only},
        {"http://localhost.evil.example", nullptr, https_only},
        {"http://127.0.0.2", nullptr, https_only},
        {"http://proxy.example.com", nullptr, https_only},
        {"ftp://localhost", nullptr, https_only},
        {"https://", nullptr, https_only},
        {"https://[::1", nullptr, https_only},
        {"proxy.example.com", nullptr, https_only},
        {"  ///  ", nullptr, "请填写代理授权服务地址。"},
        {"", nullptr, "请填写代理授权服务地址。"},
    };
    for (const auto& c : cases) {
        // The blank third argument falls back to "qvmanaged", as the accepted rows expect.
        std::string err = message_of<StoreError>([&] { store->set_proxy_service_config(false, c.input, " "); });
        if (c.stored) {
            EXPECT_EQ(err, "") << c.input;
            EXPECT_EQ(store->proxy_service_config(), (ProxyServiceConfig{false, c.stored, "qvmanaged"})) << c.input;
        } else {
            EXPECT_EQ(err, c.error) << c.input;
        }
    }
}

TEST_F(SettingsTest, WhitelistDefaultsAtTheReader) {
    // Emptied after the store was opened, so the values below must come from the reader and not
    // from defaults put in by loading.
    store->data["settings"] = json::object();
    EXPECT_EQ(store->proxy_service_config(), (ProxyServiceConfig{true, "https://whitelist.example", "qvmanaged"}));
    store->set_proxy_service_config(true, "https://w.example", std::string(" vendor-user "));
    EXPECT_EQ(JsonStore(file).proxy_service_config(), (ProxyServiceConfig{true, "https://w.example", "vendor-user"}));
}

TEST_F(SettingsTest, AiProviderSelectionAndModels) {
    // Written straight into data, bypassing the setter, to imitate settings already stored. Both
    // providers hold the same model name, one of them with blanks.
    store->data["settings"]["ai_copywriting"]["providers"] = {
        {"doubao", {{"model", "doubao-seed-2-0-pro-260215"}}},
        {"qwen", {{"model", " doubao-seed-2-0-pro-260215 "}, {"api_base", "https://q.example/v1"}}},
    };
    struct Case {
        std::optional<std::string> asked;
        const char* provider;
        const char* model;
    } cases[] = {
        {std::string(" QWEN "), "qwen", "doubao-seed-2-0-pro-260215"},
        {std::string("openai"), "deepseek", "deepseek-v4-flash"},
        {std::string("doubao"), "doubao", "doubao-seed-2-0-mini-260428"},
        {std::nullopt, "deepseek", "deepseek-v4-flash"},
    };
    // The stored model is replaced by another only under doubao; qwen keeps the same name, merely
    // trimmed. The unknown "openai" and an absent choice both end at deepseek with its default
    // model.
    for (const auto& c : cases) {
        AiModelConfig cfg = store->ai_copywriting_config(c.asked);
        EXPECT_EQ(cfg.provider, c.provider);
        EXPECT_EQ(cfg.model, c.model);
        // The key is left out unless the second argument asks for it.
        EXPECT_FALSE(cfg.api_key.has_value());
    }
    EXPECT_EQ(store->ai_copywriting_config(std::string("qwen")).api_base, "https://q.example/v1");
    // doubao has no stored address, so the endpoint default is used.
    EXPECT_EQ(store->ai_copywriting_config(std::string("doubao")).api_base, Endpoints{}.ai_doubao);
    EXPECT_EQ(store->ai_copywriting_config(std::string("qwen")).provider_label, "阿里云百炼·通义千问");
}

TEST_F(SettingsTest, AiSettingsKeepReplaceOrClearTheKey) {
    // Each row spoils one argument and keeps the others acceptable, so the message shows which
    // check refused it. " / " counts as empty once blanks and the slash are gone.
    struct Refusal {
        const char* provider;
        const char* base;
        const char* model;
        const char* message;
    } refusals[] = {
        {"openai", "https://a", "m", "请选择 DeepSeek、通义千问或豆包。"},
        {"qwen", " / ", "m", "请填写 API 地址。"},
        {"qwen", "https://a", " ", "请选择或填写模型名称。"},
        {"qwen", "http://ai.example", "m", "正式 AI 接口必须使用 HTTPS；本机接口可使用 HTTP。"},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(message_of<StoreError>([&] { store->set_ai_copywriting_config(r.provider, r.base, r.model, "k"); }),
                  r.message);
    // No refused call has saved, and neither has opening the store.
    EXPECT_FALSE(std::filesystem::exists(file));

    // The provider is trimmed and lowercased, the key and model are trimmed, and the address loses
    // its last slash; HTTP is accepted because the host is this machine.
    AiModelConfig cfg =
        store->set_ai_copywriting_config(" Qwen ", "http://127.0.0.1:8000/v1/", " qwen-plus ", " sk-1 ");
    // Only the fact that a key is saved is shown, not the key. ordered_json compares objects as
    // sequences, so the order of the fields is checked too.
    EXPECT_EQ(cfg.to_json(), (json{{"provider", "qwen"},
                                   {"provider_label", "阿里云百炼·通义千问"},
                                   {"api_base", "http://127.0.0.1:8000/v1"},
                                   {"model", "qwen-plus"},
                                   {"api_key_saved", true}}));
    // Saving a provider also selects it, so asking without a name now gives qwen instead of
    // deepseek.
    EXPECT_EQ(store->ai_copywriting_config().provider, "qwen");
    EXPECT_EQ(store->ai_copywriting_config(std::nullopt, true).api_key, "sk-1");

    // A blank key means "keep the stored one", which lets the address and model change without
    // entering it again.
    store->set_ai_copywriting_config("qwen", "https://q.example", "qwen-max", "   ");
    EXPECT_EQ(store->ai_copywriting_config(std::nullopt, true).api_key, "sk-1");
    // The last argument clears the key and wins over the "sk-2" passed with it.
    store->set_ai_copywriting_config("qwen", "https://q.example", "qwen-max", "sk-2", true);
    EXPECT_FALSE(store->ai_copywriting_config().api_key_saved);
    // Asked for but not stored gives an empty string, unlike the absent value of a call that did
    // not ask.
    EXPECT_EQ(store->ai_copywriting_config(std::nullopt, true).api_key, "");
}

TEST_F(SettingsTest, AFailedChangeKeepsNothing) {
    store->set_ai_copywriting_config("qwen", "https://q.example", "qwen-plus", "sk-old");
    const json before = store->data;
    const std::string on_disk = read_bytes(file);

    // The key cannot be protected: a key file others may read is refused.
    ASSERT_EQ(::chmod(secret_key_path().c_str(), 0644), 0);
    // The key has to be protected before data is touched; otherwise the new address and model
    // would remain beside the old key.
    std::string err = message_of<SecretError>(
        [&] { store->set_ai_copywriting_config("qwen", "https://new.example", "qwen-max", "sk-new"); });
    EXPECT_EQ(err.rfind(SECRET_PROTECT_FAILED, 0), 0u) << err;
    EXPECT_EQ(err.find("sk-new"), std::string::npos);
    EXPECT_EQ(store->data, before);
    // Restores the mode so that the failures below come from writing the file and not from the
    // key.
    ASSERT_EQ(::chmod(secret_key_path().c_str(), 0600), 0);

    // The file cannot be written: a folder stands where the temporary file goes.
    std::filesystem::create_directory(home.path() / "assets" / "config.tmp");
    EXPECT_THROW(store->set_ai_copywriting_config("doubao", "https://d.example", "m", "sk-new"), StoreError);
    EXPECT_THROW(store->set_proxy_service_config(false, "https://w2.example"), StoreError);
    EXPECT_THROW(store->set_oem_website_context({{"oemName", "n"}, {"oemUrl", "https://v.example"}}), StoreError);
    // These setters undo their change in memory when the save fails, so a later save of something
    // else cannot bring it along.
    EXPECT_EQ(store->data, before);
    EXPECT_EQ(read_bytes(file), on_disk);
}

TEST_F(SettingsTest, SecretsNeverReachTheFileInClear) {
    const std::string password = "proxy-pass-3141", cookie = "session=cookie-2718", key = "sk-ai-1618";
    ProxyEndpoint proxy;
    proxy.name = "p", proxy.protocol = "http", proxy.host = "1.2.3.4", proxy.port = 80;
    // Proxies and accounts are given a secret that is already protected, while the AI setter
    // further down takes the plain key and protects it itself.
    proxy.password_secret = protect_local_secret(password);
    store->upsert_proxy(proxy);
    Account account;
    account.name = "a", account.group = "未分组", account.profile_dir = "/p/a", account.port = 9555;
    account.cookie_secret = protect_local_secret(cookie);
    store->upsert_account(account);
    store->set_ai_copywriting_config("deepseek", "https://d.example", "deepseek-v4-pro", key);

    const std::string text = read_bytes(file);
    for (const auto& secret : {password, cookie, key}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // Reading the secrets back through a new store shows they were really saved; the search above
    // would also pass if they had been dropped.
    JsonStore again(file);
    EXPECT_EQ(unprotect_local_secret(again.proxies()[0].password_secret), password);
    EXPECT_EQ(unprotect_local_secret(again.accounts()[0].cookie_secret), cookie);
    EXPECT_EQ(again.ai_copywriting_config(std::nullopt, true).api_key, key);

    // Under another user's key the failure text names neither the secret nor its protected form.
    testing::TempHome other;
    // again still holds the document in memory; only the home, and with it the key, has changed.
    std::string err = message_of<SecretError>([&] { again.ai_copywriting_config(std::nullopt, true); });
    EXPECT_EQ(err.rfind(std::string(SECRET_AI_KEY) + std::string(SECRET_UNPROTECT_FAILED_TAIL), 0), 0u) << err;
    EXPECT_EQ(err.find(key), std::string::npos);
    // "dpapi:" is the mark of the protected form, which must stay out of messages as well.
    EXPECT_EQ(err.find("dpapi:"), std::string::npos);
}

TEST_F(SettingsTest, WebsiteCacheTakesOnlySafeAddresses) {
    store->set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); });
    // An address with another scheme is ignored without an exception and without a save, whereas
    // set_proxy_service_config refuses one with an error.
    store->set_oem_website_context({{"oemName", "厂商"}, {"oemUrl", "ftp://vendor.example"}});
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(store->oem_website_context(), json::object());
    store->set_oem_website_context({{"oemName", "厂商"}, {"oemUrl", " HTTPS://Vendor.Example./home/#top"}});
    EXPECT_EQ(JsonStore(file).oem_website_context(),
              (json{{"oemName", "厂商"}, {"oemUrl", "https://vendor.example/home"}, {"saved_at", 1000.0}}));
}

}  // namespace
}  // namespace qv
