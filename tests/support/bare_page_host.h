#pragma once
// A page host without the main window: each page gets a plain widget with a vertical layout. Window tests only.
#include <memory>
#include <utility>
#include <vector>

#include <QVBoxLayout>
#include <QWidget>

#include "console/console_page.h"

namespace qv::testing {

class BarePageHost : public PageHost {
public:
    std::pair<QWidget*, QVBoxLayout*> page_container() override {
        auto* page = new QWidget();
        pages.emplace_back(page);
        return {page, new QVBoxLayout(page)};
    }
    std::vector<std::unique_ptr<QWidget>> pages;
};

}  // namespace qv::testing
