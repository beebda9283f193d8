#pragma once
// One AI caption generation on a thread of its own, for the settings page's test and the publish-task wizard. It
// keeps its own copies of the parameters and model configurations, so later edits of a page never reach a
// running generation, and reports by queued signals. An interruption request ends it at its next request.
#include <vector>

#include <QMetaType>
#include <QThread>
#include <QVariant>

#include "core/ai/ai_caption.h"

namespace qv {

// The percentage shown for `completed` of `total` items: the fraction dropped, at least 3 and at most 100.
int ai_progress_percent(int completed, int total);

class AiCopywritingWorker : public QThread {
    Q_OBJECT
public:
    // Without model configurations the whole generation runs on `target`; with them it is spread over them
    // (their keys revealed) and `target` is not used.
    AiCopywritingWorker(AiChatTarget target, AiCopywritingParams params, QObject* parent,
                        std::vector<AiModelConfig> configs = {});

signals:
    void succeeded(const QVariant& items);  // std::vector<CopywritingItem>
    void failed(const QString& message);
    void progress(int percent, const QString& text);

protected:
    void run() override;

private:
    AiChatTarget target_;
    AiCopywritingParams params_;
    std::vector<AiModelConfig> configs_;
};

}  // namespace qv

Q_DECLARE_METATYPE(std::vector<qv::CopywritingItem>)
