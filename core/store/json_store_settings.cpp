// Settings of outside services: the managed-proxy whitelist service, the AI providers, the vendor website cache.
#include "core/store/ai_presets.h"
#include "core/base/endpoints.h"
#include "core/store/json_store.h"
#include "core/base/json_values.h"
#include "core/base/local_secret.h"
#include "core/net/official_website.h"
#include "core/base/service_constants.h"
#include "core/base/url_split.h"

namespace qv {

using json = JsonStore::json;

namespace {

// Every slash at the end goes: "host/v1//" becomes "host/v1". Text made only of slashes becomes
// empty, which both setters below then refuse as a missing address.
std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Zero, null, empty text, and an empty array or object count as false. Any other text is true,
// even "false" or "0", because only its length is looked at.
bool truthy(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_null()) return false;
    // The JSON library's empty() is false for every string, even "", so text needs its own test.
    return !v.empty() && !(v.is_string() && v.get_ref<const std::string&>().empty());
}

// A saved model with one of these names is dropped when the configuration is read, and the
// preset's first model takes its place. The saved entry itself stays as it is until the next save
// of that provider.
const char* const DOUBAO_RETIRED_MODELS[] = {"doubao-seed-2-0-pro-260215", "doubao-seed-2-0-lite-260215"};

}  // namespace

ProxyServiceConfig JsonStore::proxy_service_config() {
    std::lock_guard guard(lock);
    const json& s = settings_();
    ProxyServiceConfig out;
    auto it = s.find("proxy_service_enabled");
    // A missing switch means enabled; only a saved value that reads as false turns the service
    // off.
    out.enabled = it == s.end() ? true : truthy(*it);
    out.url = trimmed(json_member_text(s, "proxy_service_url"));
    if (out.url.empty()) out.url = endpoints().whitelist_service;
    out.managed_username = trimmed(json_member_text(s, "managed_proxy_username"));
    if (out.managed_username.empty()) out.managed_username = MANAGED_PROXY_USERNAME;
    return out;
}

// A failed settings change keeps nothing of itself: the section is restored before the error travels on.
template <class F>
static void change_settings(JsonStore& store, json& settings, F&& change) {
    // The whole section is copied because a change may add keys or replace nested objects, which
    // could not be undone one by one. The caller must hold the store's lock until this returns, or
    // another thread could see or lose half a change.
    json before = settings;
    try {
        change(settings);
        // Saving belongs inside the try: when the write fails, memory goes back as well and does
        // not run ahead of the file.
        store.save();
    } catch (...) {
        settings = std::move(before);
        throw;
    }
}

void JsonStore::set_proxy_service_config(bool enabled, const std::string& url,
                                         const std::optional<std::string>& managed_username) {
    std::lock_guard guard(lock);
    const std::string address = without_trailing_slashes(trimmed(url));
    if (address.empty()) throw StoreError("请填写代理授权服务地址。");
    if (!is_https_or_local_address(address)) throw StoreError("本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。");
    // Leaving the name out does not keep the saved one: an absent name and a blank one both store
    // the built-in name.
    std::string user = trimmed(managed_username.value_or(std::string(MANAGED_PROXY_USERNAME)));
    if (user.empty()) user = MANAGED_PROXY_USERNAME;
    change_settings(*this, settings_(), [&](json& s) {
        s["proxy_service_enabled"] = enabled;
        s["proxy_service_url"] = address;
        s["managed_proxy_username"] = user;
    });
}

// The provider comes from the argument, then from the saved choice, then from "deepseek". Each
// field that is missing or blank in the saved entry is filled from that provider's preset, so the
// result can be used before anything was ever saved.
AiModelConfig JsonStore::ai_copywriting_config(const std::optional<std::string>& provider, bool reveal_key) {
    std::lock_guard guard(lock);
    const json& s = settings_();
    const json ai =
        s.contains("ai_copywriting") && s["ai_copywriting"].is_object() ? s["ai_copywriting"] : json::object();
    std::string id = provider && !provider->empty() ? *provider : json_member_text(ai, "provider");
    if (id.empty()) id = "deepseek";
    // The setter normalises the id in the same way, so " DeepSeek " finds the entry stored under
    // "deepseek".
    id = lower_ascii(trimmed(id));
    auto preset = ai_provider_preset(id);
    // An unknown id falls back instead of failing. The second lookup is not checked, so the
    // presets must always contain "deepseek".
    if (!preset) {
        id = "deepseek";
        preset = ai_provider_preset(id);
    }
    json saved = json::object();
    if (auto providers = ai.find("providers"); providers != ai.end() && providers->is_object())
        if (auto it = providers->find(id); it != providers->end() && it->is_object()) saved = *it;

    AiModelConfig out;
    out.provider = id;
    out.provider_label = preset->label;
    out.model = trimmed(json_member_text(saved, "model"));
    if (id == "doubao")
        for (const char* retired : DOUBAO_RETIRED_MODELS)
            if (out.model == retired) out.model.clear();
    if (out.model.empty() && !preset->models.empty()) out.model = preset->models.front();
    out.api_base = json_member_text(saved, "api_base");
    if (out.api_base.empty()) out.api_base = preset->api_base;
    const std::string key = json_member_text(saved, "api_key_protected");
    // This flag says only that protected text is stored; the key itself is unprotected, and leaves
    // the store, only when reveal_key is set.
    out.api_key_saved = !key.empty();
    if (reveal_key) out.api_key = unprotect_local_secret(key, SECRET_AI_KEY);
    return out;
}

// All input is checked before the first change. For the key, clear_api_key wins over api_key, and
// a missing or blank api_key keeps the stored one, so a form can be saved without entering the key
// again.
AiModelConfig JsonStore::set_ai_copywriting_config(const std::string& provider, const std::string& api_base,
                                                   const std::string& model, const std::optional<std::string>& api_key,
                                                   bool clear_api_key) {
    std::lock_guard guard(lock);
    const std::string id = lower_ascii(trimmed(provider));
    if (!is_ai_provider_id(id)) throw StoreError("请选择 DeepSeek、通义千问或豆包。");
    const std::string base = without_trailing_slashes(trimmed(api_base));
    const std::string chosen_model = trimmed(model);
    if (base.empty()) throw StoreError("请填写 API 地址。");
    if (chosen_model.empty()) throw StoreError("请选择或填写模型名称。");
    if (!is_https_or_local_address(base)) throw StoreError("正式 AI 接口必须使用 HTTPS；本机接口可使用 HTTP。");
    // The key is protected before anything changes, so a refusal leaves every setting as it was.
    std::optional<std::string> protected_key;
    if (!clear_api_key && api_key && !trimmed(*api_key).empty())
        protected_key = protect_local_secret(trimmed(*api_key));

    change_settings(*this, settings_(), [&](json& s) {
        // Indexing creates a null when the key is missing, so the one is_object test covers both a
        // missing section and one of the wrong type.
        json& ai = s["ai_copywriting"];
        if (!ai.is_object()) ai = {{"provider", "deepseek"}, {"providers", json::object()}};
        json& providers = ai["providers"];
        if (!providers.is_object()) providers = json::object();
        // Starting from the saved entry carries over the stored key and any other member this
        // method does not set.
        json entry = providers.contains(id) && providers[id].is_object() ? providers[id] : json::object();
        entry["api_base"] = base;
        entry["model"] = chosen_model;
        if (clear_api_key) {
            entry.erase("api_key_protected");
        } else if (protected_key) {
            entry["api_key_protected"] = *protected_key;
        }
        providers[id] = std::move(entry);
        // Saving a provider's settings also selects it as the one read when no provider is named.
        ai["provider"] = id;
    });
    // The reader takes the lock again on this thread while it is still held here, so the store's
    // lock has to be a recursive one.
    return ai_copywriting_config(id, false);
}

std::string JsonStore::cloud_user_id() {
    std::lock_guard guard(lock);
    return trimmed(json_member_text(settings_(), "cloud_user_id"));
}

void JsonStore::set_cloud_user_id(const std::string& user_id) {
    std::lock_guard guard(lock);
    const std::string id = trimmed(user_id);
    change_settings(*this, settings_(), [&](json& s) { s["cloud_user_id"] = id; });
}

json JsonStore::oem_website_context() {
    std::lock_guard guard(lock);
    const json& s = settings_();
    auto it = s.find("oem_website_cache");
    return it != s.end() && it->is_object() ? *it : json::object();
}

void JsonStore::set_oem_website_context(const json& context) {
    std::lock_guard guard(lock);
    // A context that is not an object is treated like one without an address. With no usable
    // address the method returns early and the earlier cache entry stays.
    const std::string url =
        safe_web_url(context.is_object() && context.contains("oemUrl") ? context["oemUrl"] : json());
    if (url.empty()) return;
    const std::string name = json_member_text(context, "oemName");
    const double now = now_();
    change_settings(*this, settings_(), [&](json& s) {
        s["oem_website_cache"] = {{"oemName", name}, {"oemUrl", url}, {"saved_at", now}};
    });
}

}  // namespace qv
