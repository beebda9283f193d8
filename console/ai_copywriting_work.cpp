/*
 * Packs one caption generation into a callable for BackgroundTask: the callable owns its inputs,
 * turns item counts into percentages for the task's control, and returns the items in a QVariant.
 */
#include "console/ai_copywriting_work.h"

#include <algorithm>

namespace qv {

int ai_progress_percent(int completed, int total) {
    // Raising the total to 1 avoids a division by zero. 1 of 3 gives 33, 0 of 10 gives the floor
    // of 3, and 12 of 10 is clamped to 10 and gives 100.
    total = std::max(1, total);
    completed = std::clamp(completed, 0, total);
    return std::min(100, std::max(3, completed * 100 / total));
}

BackgroundTask::Work ai_copywriting_work(AiChatTarget target, AiCopywritingParams params,
                                         std::vector<AiModelConfig> configs) {
    return [target = std::move(target), params = std::move(params),
            configs = std::move(configs)](TaskControl& control) -> QVariant {
        control.progress(QStringLiteral("正在准备生成任务…"), 3, 100);
        // Captured values are const in this lambda, so the callbacks go into a copy. They refer to
        // `control` and must not be used after this call returns.
        AiCopywritingParams run = params;
        // The distributed generation reports from its own threads; the task carries the reports to the GUI thread.
        run.progress_callback = [&control](int completed, int total) {
            total = std::max(1, total);
            completed = std::clamp(completed, 0, total);
            control.progress(QStringLiteral("已完成 %1/%2 条文案").arg(completed).arg(total),
                             ai_progress_percent(completed, total), 100);
        };
        run.cancelled = control.cancelled();
        std::vector<CopywritingItem> items =
            configs.empty() ? generate_ai_copywriting(target, run) : generate_ai_copywriting_distributed(configs, run);
        const int n = static_cast<int>(items.size());
        control.progress(QStringLiteral("已完成 %1/%2 条文案").arg(n).arg(n), 100, 100);
        return QVariant::fromValue(items);
    };
}

}  // namespace qv
