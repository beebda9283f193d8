/*
 * Looks up where an address lies and turns the answer into a short Chinese label. The two halves
 * are independent: lookup_ip_location returns the service's texts trimmed but untranslated, and
 * format_ip_location translates, filters and joins them. A malformed address is the caller's error
 * and throws; trouble with the service just yields empty fields, which format to an empty label.
 */
#include "core/proxy/proxy_location.h"

#include <array>
#include <utility>
#include <vector>

#include "core/base/endpoints.h"
#include "core/net/http_client.h"
#include "core/base/json_values.h"
#include "core/proxy/proxy_text.h"

namespace qv {

namespace {

// Matching is exact and case-sensitive. The size is part of the type, so adding a row means
// raising the number too.
constexpr std::array<std::pair<std::string_view, std::string_view>, 43> PLACE_ALIASES = {{
    {"China", "中国"},          {"Chongqing", "重庆"},     {"Chongqing Shi", "重庆"}, {"Beijing", "北京"},
    {"Beijing Shi", "北京"},    {"Shanghai", "上海"},      {"Shanghai Shi", "上海"},  {"Tianjin", "天津"},
    {"Tianjin Shi", "天津"},    {"Guangdong", "广东"},     {"Guangdong Sheng", "广东"}, {"Sichuan", "四川"},
    {"Sichuan Sheng", "四川"},  {"Jiangsu", "江苏"},       {"Zhejiang", "浙江"},      {"Hunan", "湖南"},
    {"Hubei", "湖北"},          {"Fujian", "福建"},        {"Shandong", "山东"},      {"Henan", "河南"},
    {"Hebei", "河北"},          {"Anhui", "安徽"},         {"Jiangxi", "江西"},       {"Yunnan", "云南"},
    {"Guizhou", "贵州"},        {"Hainan", "海南"},        {"Guangxi", "广西"},       {"Shaanxi", "陕西"},
    {"Shanxi", "山西"},         {"Liaoning", "辽宁"},      {"Jilin", "吉林"},         {"Heilongjiang", "黑龙江"},
    {"Gansu", "甘肃"},          {"Qinghai", "青海"},       {"Xinjiang", "新疆"},      {"Ningxia", "宁夏"},
    {"Inner Mongolia", "内蒙古"}, {"Tibet", "西藏"},       {"Hong Kong", "香港"},     {"Macao", "澳门"},
    {"Macau", "澳门"},          {"Taiwan", "台湾"},        {"Yuzhong", "渝中"},
}};

// The pointer leads into the constant table and stays valid for the whole run; null means no
// entry.
const std::string_view* alias_of(std::string_view key) {
    for (const auto& [from, to] : PLACE_ALIASES)
        if (from == key) return &to;
    return nullptr;
}

std::string translate_place(const std::string& value) {
    if (value.empty()) return {};
    // The full text is tried before any suffix is cut, so an entry such as "Beijing Shi" matches
    // directly.
    if (auto* alias = alias_of(value)) return std::string(*alias);
    std::string rest = value;
    for (std::string_view suffix : {"Shi", "Sheng", "Province", "City"}) {
        if (rest.size() <= suffix.size() || rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        size_t cut = rest.size() - suffix.size();
        // A suffix counts only as a separate word after a blank. "Hubei Province" is cut at 6,
        // where the character before is a blank, and leaves "Hubei", hence "湖北". At most one
        // suffix is removed.
        if (cut == 0 || !std::isspace(static_cast<unsigned char>(rest[cut - 1]))) continue;
        rest = trimmed(rest.substr(0, cut));
        break;
    }
    if (auto* alias = alias_of(rest)) return std::string(*alias);
    // An unlisted place keeps its shortened text: "Wuhan City" becomes "Wuhan".
    return rest;
}

}  // namespace

IpLocation lookup_ip_location(std::string_view ip) { return lookup_ip_location(ip, HttpClient()); }

IpLocation lookup_ip_location(std::string_view ip, const HttpClient& client) {
    const std::string address = trimmed(ip);
    // Stands outside the try block, whose handler would otherwise swallow this exception. It also
    // ensures that nothing but an address is appended to the URL path.
    if (!is_ip_literal(address)) throw ProxyInputError("IP地址格式无效：" + address);
    try {
        HttpRequest request;
        std::string base = endpoints().ip_geolocation;
        while (!base.empty() && base.back() == '/') base.pop_back();
        request.url = base + "/" + address;
        request.query = {{"lang", "zh"}};
        request.connect_timeout = std::chrono::seconds(5);
        request.read_timeout = std::chrono::seconds(10);
        request.proxy = HttpProxy::system();
        HttpResponse response = client.send(request);
        if (!response.ok()) return {};
        auto doc = response.json();
        if (!doc.is_object()) return {};
        // Only an explicit false is a refusal; a reply without the member is still used.
        if (auto it = doc.find("success"); it != doc.end() && it->is_boolean() && !it->get<bool>()) return {};
        return {trimmed(json_member_text(doc, "country")), trimmed(json_member_text(doc, "region")),
                trimmed(json_member_text(doc, "city"))};
    } catch (const std::exception&) {
        // Covers connection failures and unreadable JSON alike, so an outage costs the caller the
        // location and nothing more.
        return {};
    }
}

std::string format_ip_location(const IpLocation& location) {
    const std::string country = translate_place(trimmed(location.country));
    std::vector<std::string> parts;
    // Compared after translation, so "China" and "中国" are both left out.
    if (!country.empty() && country != "中国") parts.push_back(country);
    parts.push_back(translate_place(trimmed(location.region)));
    parts.push_back(translate_place(trimmed(location.city)));
    std::string label;
    std::vector<std::string> seen;
    for (const auto& part : parts) {
        // Repeats are found after translation too: region "Chongqing" and city "Chongqing Shi"
        // both become "重庆" and appear once. Empty parts are skipped before a separator is added,
        // so none is left dangling.
        if (part.empty() || std::find(seen.begin(), seen.end(), part) != seen.end()) continue;
        seen.push_back(part);
        if (!label.empty()) label += " · ";
        label += part;
    }
    return label;
}

}  // namespace qv
