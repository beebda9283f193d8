#pragma once
// The window's only channel from its threads to its widgets: log lines for the two panes and single cells
// (row, column, value) for four tables. Emitted on any thread, delivered on the GUI thread.
#include <QObject>
#include <QString>
#include <QVariantList>

namespace qv::legacy {

class MySignal : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void txt(const QString& line);    // cloud tab pane `textBrowser`
    void txt2(const QString& line);   // local tab pane `textBrowser_2`
    void data(const QVariantList& cell);   // record table `tableWidget`
    void data5(const QVariantList& cell);  // local account list `tableWidget_5`
    void data6(const QVariantList& cell);  // cloud account list `tableWidget_6`
    void data7(const QVariantList& cell);  // cloud task list `tableWidget_7`
};

// A cell list: row and column counted from 0, the value a text or a whole number.
inline QVariantList cell(int row, int column, const QVariant& value) { return {row, column, value}; }

}  // namespace qv::legacy
