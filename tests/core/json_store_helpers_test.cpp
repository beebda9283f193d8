// The state file writer's helper threads: the work is all done once whoever joins, and a failure on either side
// reaches the caller only after every helper has left the caller's data.
#include "core/store/json_store_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Waits, within reason, until a helper has joined: helpers may join late or not at all, so a test that needs
// one must wait for it.
void wait_for(const std::atomic<int>& entered) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (entered == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

TEST(JsonStoreHelpers, EveryPieceIsDoneOnceAndBeforeTheCallReturns) {
    for (int round = 0; round < 300; ++round) {
        std::vector<std::atomic<int>> done(round % 7 == 0 ? 1 : 500);
        std::atomic<size_t> next{0}, finished{0};
        run_with_helpers([&](bool helper) {
            for (size_t i; (i = next.fetch_add(1)) < done.size(); ++finished) ++done[i];
            // As a writer does: this thread returns only when every piece, wherever it went, is finished.
            if (!helper)
                while (finished != done.size()) std::this_thread::yield();
        });
        for (const auto& d : done) ASSERT_EQ(d, 1) << "round " << round;
    }
}

TEST(JsonStoreHelpers, AFailureOnEitherSideReachesTheCallerAfterTheHelpersLeft) {
    if (helper_count() == 0) GTEST_SKIP() << "one processor: no helpers are kept";
    for (bool in_helper : {true, false}) {
        std::atomic<int> entered{0}, inside{0};
        bool inside_at_return = true;
        try {
            run_with_helpers([&](bool helper) {
                if (!helper) {
                    wait_for(entered);
                    if (!in_helper) throw std::runtime_error("caller");
                    return;
                }
                ++inside;
                ++entered;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                --inside;
                if (in_helper) throw std::runtime_error("helper");
            });
            ADD_FAILURE() << "no failure reached the caller";
        } catch (const std::runtime_error& e) {
            inside_at_return = inside != 0;
            EXPECT_STREQ(e.what(), in_helper ? "helper" : "caller");
        }
        EXPECT_FALSE(inside_at_return) << "returned while a helper was still inside";
    }
}

}  // namespace
}  // namespace qv
