/*
 * Reads a delta package's manifest into plain structs and throws on malformed input, so no partial
 * result is returned. The raw bytes pass the byte-order mark, UTF-8 and nesting tests first, then
 * the parser, and only then are fields picked out. Most scalars are read leniently as text, while
 * the lists, the file entries and the base version must have the right shape. Hashes, paths and
 * the format tag are copied without being judged here.
 */
#include "updater/delta_manifest.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <string_view>

#include "updater/bsdiff_patch.h"
#include "platform/json_depth.h"

namespace qv {

namespace {

using Json = nlohmann::ordered_json;

// A manifest value taken as text; an absent or null value is empty.
std::string as_text(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    // Other kinds keep their JSON spelling: the number 7 becomes "7" and true becomes "true".
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Keeps absent apart from empty: a missing or null key gives nullopt, while "" gives an optional
// that holds empty text.
std::optional<std::string> optional_text(const Json& object, const char* key) {
    if (!object.contains(key) || object.at(key).is_null()) return std::nullopt;
    return as_text(object, key);
}

long long base_code(const Json& manifest) {
    const auto it = manifest.find("baseVersionCode");
    if (it == manifest.end() || it->is_null()) return -1;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_string()) {
        std::string_view text = it->get_ref<const std::string&>();
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        // from_chars rejects a plus, so it is dropped: " +12 " is trimmed to "+12" and read as 12.
        // "12a" leaves a rest and falls through to the throw.
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        long long value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return value;
    }
    throw std::runtime_error("差分包基础版本号不是整数：" + it->dump());
}

const Json& list_member(const Json& manifest, const char* key, const Json& empty) {
    const auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null()) return empty;
    if (!it->is_array()) throw std::runtime_error(std::string("更新清单格式错误：") + key + " 必须是列表。");
    return *it;
}

}  // namespace

DeltaManifest read_delta_manifest(const std::filesystem::path& path) {
    const ByteBlock raw = read_whole_file(path);
    const std::string_view text(reinterpret_cast<const char*>(raw.data.get()), raw.size);
    if (text.starts_with("\xEF\xBB\xBF"))
        throw std::runtime_error("更新清单格式错误：manifest.json 不能带字节序标记。");
    // The parser's own message would quote the offending byte, and that text ends up in update_error.txt.
    try {
        (void)Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
        throw std::runtime_error("更新清单格式错误：manifest.json 不是有效的 UTF-8 文本。");
    }
    // Runs on the raw text ahead of parse, so a document nested too deeply is refused before its
    // tree is built.
    if (!json_depth_within(text)) throw std::runtime_error("更新清单格式错误：manifest.json 嵌套层数过多。");
    Json manifest;
    try {
        manifest = Json::parse(text);
    } catch (const Json::exception& error) {
        throw std::runtime_error(std::string("更新清单无法解析：") + error.what());
    }
    if (!manifest.is_object()) throw std::runtime_error("更新清单格式错误：manifest.json 必须是一个对象。");

    DeltaManifest result;
    result.format = as_text(manifest, "format");
    result.base_version_code = base_code(manifest);
    // list_member may return a reference to this array, so it has to outlive both loops; a
    // temporary passed there could be gone before the iteration.
    const Json empty = Json::array();
    for (const Json& item : list_member(manifest, "files", empty)) {
        if (!item.is_object()) throw std::runtime_error("更新清单格式错误：files 的每一项必须是对象。");
        DeltaFileEntry entry;
        entry.path = as_text(item, "path");
        // Tested before as_text, which would turn an absent or null mode into empty text and lose
        // the default "replace".
        if (item.contains("mode") && !item.at("mode").is_null()) entry.mode = as_text(item, "mode");
        entry.payload = optional_text(item, "payload");
        entry.base_path = optional_text(item, "basePath");
        entry.base_sha256 = as_text(item, "baseSha256");
        entry.sha256 = as_text(item, "sha256");
        result.files.push_back(std::move(entry));
    }
    for (const Json& item : list_member(manifest, "delete", empty)) {
        result.delete_paths.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    }
    if (manifest.contains("launchPath") && !manifest.at("launchPath").is_null()) {
        result.launch_path = as_text(manifest, "launchPath");
    }
    return result;
}

}  // namespace qv
