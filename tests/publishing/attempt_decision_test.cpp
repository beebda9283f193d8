// The decision after one attempt, over every combination that changes it.
#include <gtest/gtest.h>

#include "publishing/attempt_decision.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Kind = AutomationOutcome::Kind;
using D = AttemptDecision;
// In the table below, NONE goes with a look count of 0, because no answer exists before the first
// look, while FOUND and MISSING go with a count of 1 or 2.
constexpr auto NONE = WorkListResult::NotLooked;
constexpr auto FOUND = WorkListResult::Found;
constexpr auto MISSING = WorkListResult::NotFound;

// Each case is a complete input for decide_attempt and its full result. The function gets nothing
// else, so one post's life can be followed down the rows: a submitted post is looked for, looked
// for again after the first miss, and reported as NotConfirmed after the second.
TEST(AttemptDecision, EveryCombinationThatMatters) {
    struct Case {
        const char* what;
        // In order: how the call ended, whether submit was clicked, whether a stop is set, the
        // stage reached, the attempt number, the looks made so far and the last look's answer.
        AttemptFacts facts;
        // The decision, the length of the next look and a flag that is true for the looks after a
        // click and false for the look where nothing was clicked. Cases that give just the
        // decision expect the other two at their defaults.
        Decision want;
    } cases[] = {
        // Submitted: the page moved on to the work list.
        {"submitted: first look 45 s", {Kind::Submitted, true, false, PostStage::None, 1, 0, NONE}, {D::LookAgain, 45s, true}},
        {"submitted, found", {Kind::Submitted, true, false, PostStage::None, 1, 1, FOUND}, {D::Success}},
        {"submitted, not found: second look", {Kind::Submitted, true, false, PostStage::None, 1, 1, MISSING}, {D::LookAgain, 45s, true}},
        {"submitted, twice not found", {Kind::Submitted, true, false, PostStage::None, 1, 2, MISSING}, {D::NotConfirmed}},
        {"submitted, stop: one look despite it", {Kind::Submitted, true, true, PostStage::None, 1, 0, NONE}, {D::LookAgain, 45s, true}},
        {"submitted, stop, not found", {Kind::Submitted, true, true, PostStage::None, 1, 1, MISSING}, {D::NotConfirmed}},
        {"submitted on attempt 2, twice not found", {Kind::Submitted, true, false, PostStage::None, 2, 2, MISSING}, {D::NotConfirmed}},
        // Clicked, but the call did not see the work list: never a retry, never a plain failure.
        {"clicked, failed: 20 s look", {Kind::NotSubmitted, true, false, PostStage::Submit, 1, 0, NONE}, {D::LookAgain, 20s, true}},
        {"clicked, failed, not found: 45 s look", {Kind::NotSubmitted, true, false, PostStage::Submit, 1, 1, MISSING}, {D::LookAgain, 45s, true}},
        {"clicked, failed, twice not found", {Kind::NotSubmitted, true, false, PostStage::Submit, 1, 2, MISSING}, {D::NotConfirmed}},
        {"clicked, timed out", {Kind::TimedOut, true, false, PostStage::Submit, 1, 0, NONE}, {D::LookAgain, 20s, true}},
        {"clicked, timed out, found", {Kind::TimedOut, true, false, PostStage::Submit, 1, 1, FOUND}, {D::Success}},
        {"clicked, stopped", {Kind::Stopped, true, true, PostStage::Submit, 1, 0, NONE}, {D::LookAgain, 20s, true}},
        {"clicked, stopped, not found", {Kind::Stopped, true, true, PostStage::Submit, 1, 1, MISSING}, {D::NotConfirmed}},
        {"clicked, stopped, found", {Kind::Stopped, true, true, PostStage::Submit, 1, 1, FOUND}, {D::Success}},
        // Nothing clicked.
        {"failed: 20 s look first", {Kind::NotSubmitted, false, false, PostStage::Cover, 1, 0, NONE}, {D::LookAgain, 20s, false}},
        {"failed, not found: retry", {Kind::NotSubmitted, false, false, PostStage::Cover, 1, 1, MISSING}, {D::Retry}},
        {"failed, found (a click the call missed)", {Kind::NotSubmitted, false, false, PostStage::Cover, 1, 1, FOUND}, {D::Success}},
        {"failed on attempt 2, not found", {Kind::NotSubmitted, false, false, PostStage::Cover, 2, 1, MISSING}, {D::Failed}},
        {"location step: no look, retry", {Kind::NotSubmitted, false, false, PostStage::Location, 1, 0, NONE}, {D::Retry}},
        {"location step on attempt 2", {Kind::NotSubmitted, false, false, PostStage::Location, 2, 0, NONE}, {D::Failed}},
        {"timed out before the click", {Kind::TimedOut, false, false, PostStage::Upload, 1, 0, NONE}, {D::Failed}},
        {"stopped before the click", {Kind::Stopped, false, true, PostStage::Upload, 1, 0, NONE}, {D::Stopped}},
        {"failed, stop set", {Kind::NotSubmitted, false, true, PostStage::Cover, 1, 0, NONE}, {D::Stopped}},
        {"failed, stop during the look", {Kind::NotSubmitted, false, true, PostStage::Cover, 1, 1, MISSING}, {D::Stopped}},
        {"timed out, stop set", {Kind::TimedOut, false, true, PostStage::Upload, 1, 0, NONE}, {D::Stopped}},
    };
    for (const auto& c : cases) {
        // Puts the case's text into a failure message, since both checks below sit on the same
        // lines for the whole table.
        SCOPED_TRACE(c.what);
        Decision got = decide_attempt(c.facts);
        // Comparing the names first makes a wrong decision readable in the output. The next check
        // also covers the look's length and the flag.
        EXPECT_EQ(to_string(got.what), to_string(c.want.what));
        EXPECT_EQ(got, c.want);
    }
}

// The loops cover 4 kinds, 2 stop states, 2 attempts, 4 look counts and 2 answers, 128
// combinations in all. FOUND is left out because it leads to Success, which the check below does
// not accept.
TEST(AttemptDecision, AClickedPostIsNeverRetriedWhateverElseHappened) {
    for (auto kind : {Kind::Submitted, Kind::NotSubmitted, Kind::Stopped, Kind::TimedOut})
        for (bool stop : {false, true})
            for (int attempt : {1, 2})
                for (int looks : {0, 1, 2, 3})
                    for (auto work : {NONE, MISSING}) {
                        // The click is fixed at true and the rest varies freely, including mixes
                        // the table does not list, such as three looks or a NotFound answer with
                        // no look counted.
                        AttemptFacts f{kind, true, stop, PostStage::Submit, attempt, looks, work};
                        auto d = decide_attempt(f).what;
                        // Retry would risk a second post, and Failed or Stopped would hide that
                        // one may exist. So a clicked post that has not been found may just be
                        // looked for again or reported as unconfirmed.
                        EXPECT_TRUE(d == D::LookAgain || d == D::NotConfirmed) << to_string(d);
                    }
}

}  // namespace
}  // namespace qv
