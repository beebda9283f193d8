/*
 * Runs one caption generation in a QThread: run() works on a copy of the stored parameters, adds
 * the progress and cancel callbacks, and ends by emitting either the items or an error text.
 */
#include "console/ai_copywriting_worker.h"

#include <algorithm>

namespace qv {

int ai_progress_percent(int completed, int total) {
    // Keeps the division valid for a total of 0. 2 of 8 gives 25, while 0 of 8 is lifted to 3.
    total = std::max(1, total);
    completed = std::clamp(completed, 0, total);
    return std::min(100, std::max(3, completed * 100 / total));
}

AiCopywritingWorker::AiCopywritingWorker(AiChatTarget target, AiCopywritingParams params, QObject* parent,
                                         std::vector<AiModelConfig> configs)
    : QThread(parent), target_(std::move(target)), params_(std::move(params)), configs_(std::move(configs)) {
    qRegisterMetaType<std::vector<CopywritingItem>>();
}

void AiCopywritingWorker::run() {
    emit progress(3, QStringLiteral("正在准备生成任务…"));
    AiCopywritingParams params = params_;
    // The distributed generation reports from its own threads; the signal carries the report to the GUI thread.
    params.progress_callback = [this](int completed, int total) {
        total = std::max(1, total);
        completed = std::clamp(completed, 0, total);
        emit progress(ai_progress_percent(completed, total),
                      QStringLiteral("已完成 %1/%2 条文案").arg(completed).arg(total));
    };
    // Cancelling is cooperative: requestInterruption() only sets a flag, which the generation sees
    // when it calls this function.
    params.cancelled = [this] { return isInterruptionRequested(); };
    // An exception that left run() would terminate the program, so a std::exception is turned into
    // the failed signal with its message.
    try {
        std::vector<CopywritingItem> items = configs_.empty() ? generate_ai_copywriting(target_, params)
                                                              : generate_ai_copywriting_distributed(configs_, params);
        const int n = static_cast<int>(items.size());
        emit progress(100, QStringLiteral("已完成 %1/%2 条文案").arg(n).arg(n));
        emit succeeded(QVariant::fromValue(items));
    } catch (const std::exception& e) {
        emit failed(QString::fromUtf8(e.what()));
    }
}

}  // namespace qv
