#pragma once
// One AI caption generation as background work, for the settings page's test and the publish-task wizard. The
// work keeps its own copies of the parameters and model configurations, so later edits of a page never reach a
// running generation. It reports "正在准备生成任务…" and then "已完成 {n}/{total} 条文案" with the percentage as
// `done` of 100, ends with the items (std::vector<CopywritingItem>), and stops at its next request when asked.
#include <vector>

#include <QMetaType>

#include "console/background_task.h"
#include "core/ai/ai_caption.h"

namespace qv {

// The percentage shown for `completed` of `total` items: the fraction dropped, at least 3 and at most 100.
int ai_progress_percent(int completed, int total);

// Without model configurations the whole generation runs on `target`; with them it is spread over them (their
// keys revealed) and `target` is not used.
BackgroundTask::Work ai_copywriting_work(AiChatTarget target, AiCopywritingParams params,
                                         std::vector<AiModelConfig> configs = {});

}  // namespace qv

Q_DECLARE_METATYPE(std::vector<qv::CopywritingItem>)
