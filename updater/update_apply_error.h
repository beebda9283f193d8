#pragma once
#include <stdexcept>

namespace qv {

// A refusal of the update; its text is the finished message shown in the updater's window.
class UpdateApplyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace qv
