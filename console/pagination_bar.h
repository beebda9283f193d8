#pragma once
// The pager under the account table and the task list. `changed` fires only on an operator's choice (another
// size, or a page step that really moves), never from set_total/reset/page_slice, so a page refresh that pages
// its rows cannot loop.
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace qv {

class PaginationBar : public QWidget {
    Q_OBJECT
public:
    // A size of 0 means all rows on one page ("全部").
    PaginationBar(int default_size, const std::vector<int>& page_sizes, QWidget* parent = nullptr);

    int page_count() const;
    void set_total(int total_items);
    void reset();

    template <class Rows>
    Rows page_slice(const Rows& rows) {
        set_total(static_cast<int>(rows.size()));
        if (page_size <= 0) return rows;
        const auto first = static_cast<std::size_t>((current_page - 1) * page_size);
        const auto last = std::min(rows.size(), first + static_cast<std::size_t>(page_size));
        if (first >= last) return Rows{};
        return Rows(rows.begin() + first, rows.begin() + last);
    }

    int current_page = 1;
    int total_items = 0;
    int page_size = 0;

    QLabel* total_label = nullptr;
    QComboBox* size_combo = nullptr;
    QPushButton* previous_button = nullptr;
    QLabel* page_label = nullptr;
    QPushButton* next_button = nullptr;

signals:
    void changed();

private:
    void size_chosen(int index);
    void step(int delta);
    void update_labels();
};

}  // namespace qv
