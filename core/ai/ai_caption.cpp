/*
 * Turns a caption job into chat requests and gathers the replies into one list of items. A
 * single-target call runs generate_batches directly, which repeats prompt, request, reading and
 * name matching until the count is reached. The distributed call deals the rows out into shards,
 * lets a few worker threads run generate_batches on them, and collects outcomes through a locked
 * queue on the calling thread. Failed shards are repeated there after the workers have been
 * joined, and the items are put back by row number, so the order in which models finish does not
 * matter.
 */
#include "core/ai/ai_caption.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/ai/ai_caption_reply.h"
#include "core/base/ai_caption_text.h"
#include "core/store/ai_presets.h"
#include "core/net/http_client.h"
#include "core/base/unicode_text.h"

namespace qv {
namespace {

using json = nlohmann::ordered_json;

// Services sometimes quote the key they were sent in their error text; the operator's message never shows it.
std::string without_key(std::string text, const std::string& api_key) {
    // A key under 4 characters is left alone, since replacing so short a string would garble
    // ordinary words in the message.
    if (api_key.size() >= 4) ai_text::replace_all(text, api_key, "***");
    return text;
}

HttpResponse post_chat_request(const std::string& url, const std::string& api_key, const json& body,
                               int timeout_seconds, const std::function<bool()>& cancelled) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
    // The replace handler turns invalid UTF-8 into the replacement character; the default handler
    // would make dump throw on it.
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    request.connect_timeout = std::chrono::seconds(timeout_seconds);
    request.read_timeout = std::chrono::seconds(timeout_seconds);
    request.cancelled = cancelled;
    return HttpClient().send(request);
}

// Provider, key and model are checked before any request, and a missing one throws
// std::invalid_argument. Failures while generating are thrown as AiCopywritingError, which
// discards the batches already collected.
std::vector<CopywritingItem> generate_batches(const AiChatTarget& target, const AiCopywritingParams& params) {
    const std::string provider = case_fold(trim(target.provider));
    const std::optional<AiProviderPreset> preset = ai_provider_preset(provider);
    if (!preset) throw std::invalid_argument("请选择受支持的 AI 平台。");
    const std::string api_key = trim(target.api_key);
    if (api_key.empty()) throw std::invalid_argument("尚未配置 API Key，请先到系统设置保存 AI 接口。");
    const std::string model = trim(target.model);
    if (model.empty()) throw std::invalid_argument("尚未选择 AI 模型，请先到系统设置完成配置。");

    const AiCaptionPlan plan = settle_ai_caption_params(params);
    // A base of blanks counts as empty and falls back to the preset's.
    const std::string url = chat_completions_url(trim(target.api_base).empty() ? preset->api_base : target.api_base);
    const std::string source = "AI-" + preset->label + "/" + model;

    std::vector<CopywritingItem> result;
    result.reserve(plan.count);
    while (static_cast<int>(result.size()) < plan.count) {
        // Checked between batches, while the same callback goes into the HTTP request to cover the
        // wait for a reply.
        if (params.cancelled && params.cancelled()) throw AiCopywritingError("AI 文案生成已停止。");
        const int collected = static_cast<int>(result.size());
        // The last batch takes what is left: 25 items in batches of 10 are asked for as 10, 10 and
        // 5, with the prompts numbered from 1, 11 and 21.
        const int batch_count = std::min(AI_BATCH_SIZE, plan.count - collected);
        std::vector<std::string> batch_names;
        if (!plan.video_names.empty()) {
            // The slice runs in step with the items collected so far, so a plan that has names
            // needs one for each item of its count.
            batch_names.assign(plan.video_names.begin() + collected,
                               plan.video_names.begin() + collected + batch_count);
        }
        const json body = build_chat_request_body(
            model, build_ai_caption_prompt(plan, batch_count, collected + 1, batch_names), batch_count, plan.length);

        HttpResponse reply;
        try {
            reply = post_chat_request(url, api_key, body, plan.timeout_seconds, params.cancelled);
        } catch (const HttpError& e) {
            throw AiCopywritingError(without_key("无法连接 " + preset->label + "：" + e.what(), api_key));
        }
        std::vector<CopywritingItem> items;
        try {
            items =
                read_batch_items(read_chat_content(preset->label, reply.status, reply.body), plan, batch_count, source);
        } catch (const AiCopywritingError& e) {
            // The reply's own error text can quote the key, so it is masked here just as
            // connection errors are.
            throw AiCopywritingError(without_key(e.what(), api_key));
        }
        match_video_names(items, batch_names);
        for (CopywritingItem& item : items) result.push_back(std::move(item));
        if (params.progress_callback) {
            params.progress_callback(std::min(static_cast<int>(result.size()), plan.count), plan.count);
        }
    }
    return result;
}

// One target's share of the job. config indexes the usable targets, positions holds the final row
// numbers, and names runs parallel to positions or is empty when the job has no video names.
struct Shard {
    std::size_t config = 0;
    std::vector<int> positions;
    std::vector<std::string> names;
};

// What a worker hands back for a shard: the items, or an error text with the items left empty.
struct ShardOutcome {
    std::size_t shard = 0;
    std::vector<CopywritingItem> items;
    std::optional<std::string> error;
};

std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

}  // namespace

std::vector<CopywritingItem> generate_ai_copywriting(const AiChatTarget& target, const AiCopywritingParams& params) {
    return generate_batches(target, params);
}

std::vector<CopywritingItem> generate_ai_copywriting_distributed(const std::vector<AiModelConfig>& configs,
                                                                 const AiCopywritingParams& params) {
    std::vector<AiChatTarget> targets;
    for (const AiModelConfig& config : configs) {
        // A configuration without a saved key gets an empty one, which the other overload then
        // filters out.
        targets.push_back({config.provider, config.api_key.value_or(""), config.api_base, config.model});
    }
    return generate_ai_copywriting_distributed(targets, params);
}

std::vector<CopywritingItem> generate_ai_copywriting_distributed(const std::vector<AiChatTarget>& targets,
                                                                 const AiCopywritingParams& params) {
    std::vector<AiChatTarget> usable;
    for (const AiChatTarget& target : targets) {
        if (!trim(target.api_key).empty() && !trim(target.model).empty()) usable.push_back(target);
    }
    if (usable.empty()) throw std::invalid_argument("请至少勾选一个已经保存 API Key 的 AI 模型。");

    const AiCaptionPlan plan = settle_ai_caption_params(params);
    const int count = plan.count;
    const bool named = !plan.video_names.empty();

    std::vector<Shard> shards;
    // There are never more shards than rows, so each has at least one. With 3 targets and 7 rows,
    // shard 0 gets rows 0, 3 and 6, shard 1 gets 1 and 4, and shard 2 gets 2 and 5.
    for (std::size_t c = 0; c < usable.size() && c < static_cast<std::size_t>(count); ++c) {
        Shard shard;
        shard.config = c;
        for (int p = static_cast<int>(c); p < count; p += static_cast<int>(usable.size())) {
            shard.positions.push_back(p);
            if (named) shard.names.push_back(plan.video_names[p]);
        }
        shards.push_back(std::move(shard));
    }

    std::mutex progress_lock;
    std::vector<int> done(shards.size(), 0);
    auto shard_params = [&](std::size_t index) {
        // Each shard runs on a copy of the job's parameters with its own count, names and progress
        // callback; the cancel callback is shared and is called from several threads.
        AiCopywritingParams shard = params;
        shard.count = static_cast<int>(shards[index].positions.size());
        shard.video_names = shards[index].names;
        shard.progress_callback = [&, index](int shard_done, int) {
            int total = 0;
            {
                std::lock_guard lock(progress_lock);
                // The shard reports its running total, so the value is replaced and not added; the
                // job's progress is the sum over all shards.
                done[index] = shard_done;
                for (int d : done) total += d;
            }
            // Called outside the lock, so a slow callback does not hold up the other workers. It
            // runs on the worker threads and may be entered by several at once.
            if (params.progress_callback) params.progress_callback(std::min(count, total), count);
        };
        return shard;
    };

    std::mutex outcome_lock;
    std::condition_variable outcome_ready;
    std::deque<ShardOutcome> outcomes;
    std::atomic<std::size_t> next_shard{0};
    auto work = [&] {
        // The atomic increment gives each shard to exactly one worker, which takes another as soon
        // as it is done.
        for (std::size_t index = next_shard++; index < shards.size(); index = next_shard++) {
            ShardOutcome outcome{index, {}, std::nullopt};
            // Nothing may escape a thread function, or the process would be terminated; every
            // failure therefore becomes an outcome, and the collecting loop can count on one per
            // shard.
            try {
                outcome.items = generate_batches(usable[shards[index].config], shard_params(index));
            } catch (...) {
                outcome.error = error_text(std::current_exception());
            }
            std::lock_guard lock(outcome_lock);
            outcomes.push_back(std::move(outcome));
            outcome_ready.notify_one();
        }
    };
    std::vector<std::thread> pool;
    const std::size_t width = std::min<std::size_t>(4, usable.size());
    for (std::size_t i = 0; i < std::min(width, shards.size()); ++i) pool.emplace_back(work);

    std::vector<std::optional<CopywritingItem>> rows(count);
    auto place = [&](const Shard& shard, std::vector<CopywritingItem>& items) {
        // The k-th item belongs to the k-th position. Surplus items are ignored, and a short list
        // leaves rows empty for the completeness check below.
        for (std::size_t k = 0; k < shard.positions.size() && k < items.size(); ++k) {
            rows[shard.positions[k]] = std::move(items[k]);
        }
    };
    std::vector<std::size_t> working;
    std::vector<std::pair<std::size_t, std::string>> failed;
    for (std::size_t finished = 0; finished < shards.size(); ++finished) {
        ShardOutcome outcome;
        {
            std::unique_lock lock(outcome_lock);
            outcome_ready.wait(lock, [&] { return !outcomes.empty(); });
            outcome = std::move(outcomes.front());
            outcomes.pop_front();
        }
        if (outcome.error) {
            std::lock_guard lock(progress_lock);
            // The failed shard's partial progress is taken back, because its repeat starts again
            // from the first item.
            done[outcome.shard] = 0;
            failed.emplace_back(outcome.shard, *outcome.error);
        } else {
            working.push_back(shards[outcome.shard].config);
            place(shards[outcome.shard], outcome.items);
        }
    }
    for (std::thread& thread : pool) thread.join();

    // Past this point a failure implies at least one working target, which the modulo below relies
    // on.
    if (!failed.empty() && working.empty()) {
        std::string message = "所选 AI 模型均生成失败：";
        for (std::size_t i = 0; i < failed.size(); ++i) message += (i ? "；" : "") + failed[i].second;
        throw AiCopywritingError(message);
    }
    for (std::size_t r = 0; r < failed.size(); ++r) {
        const auto& [index, first_error] = failed[r];
        try {
            // The repeats run one after another on the calling thread and take turns over the
            // working targets: three failures with two working targets use the first, the second
            // and the first again.
            std::vector<CopywritingItem> items =
                generate_batches(usable[working[r % working.size()]], shard_params(index));
            place(shards[index], items);
        } catch (...) {
            // A repeat that fails as well ends the whole job, and the rows already made are
            // dropped. Both error texts are kept in the message.
            throw AiCopywritingError("模型生成失败且自动转交仍失败：" + first_error + "；转交结果：" +
                                     error_text(std::current_exception()));
        }
    }
    // A gap cannot be closed up, since the later captions would then move onto the wrong videos.
    if (std::any_of(rows.begin(), rows.end(), [](const auto& row) { return !row.has_value(); })) {
        throw AiCopywritingError("AI 生成结果不完整，已停止写入，避免文案与视频错位。");
    }
    if (params.progress_callback) params.progress_callback(count, count);
    std::vector<CopywritingItem> result;
    result.reserve(count);
    for (auto& row : rows) result.push_back(std::move(*row));
    return result;
}

}  // namespace qv
