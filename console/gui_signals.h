#pragma once
// UiSignals: the routes by which any thread hands a result to the GUI thread; slots connected to them run there.
#include <QObject>
#include <QString>
#include <QVariant>

namespace qv {

class UiSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void message(const QString& text);
    void finished(const QVariant& result);
    void failed(const QString& text);
    void progress(const QString& task_name, int published, int total);
    void task_finished(const QString& task_key, const QVariant& result);
    void task_failed(const QString& task_key, const QString& text);
};

}  // namespace qv
