#pragma once
// The message a call fails with, or "(no error)", so that tables of cases can compare messages directly.
#include <exception>
#include <functional>
#include <string>

namespace qv::testing {

inline std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace qv::testing
