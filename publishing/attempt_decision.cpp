#include "publishing/attempt_decision.h"

namespace qv {

using namespace std::chrono_literals;
using Kind = AutomationOutcome::Kind;

Decision decide_attempt(const AttemptFacts& f) {
    if (f.work_list == WorkListResult::Found) return {AttemptDecision::Success};
    const bool clicked = f.submit_clicked || f.kind == Kind::Submitted;
    if (clicked) {
        // First look: 45 s when the page moved on to the work list, 20 s when the attempt did not say so;
        // a second look of 45 s only while no stop is asking the run to end.
        if (f.looks == 0) return {AttemptDecision::LookAgain, f.kind == Kind::Submitted ? 45s : 20s, true};
        if (f.looks == 1 && !f.stop_set) return {AttemptDecision::LookAgain, 45s, true};
        return {AttemptDecision::NotConfirmed};
    }
    if (f.stop_set || f.kind == Kind::Stopped) return {AttemptDecision::Stopped};
    // A time-out before any click has submitted nothing, and the page is in an unknown state: no retry.
    if (f.kind == Kind::TimedOut) return {AttemptDecision::Failed};
    // The location step lies before the submit: nothing to look for.
    if (f.failed_stage != PostStage::Location && f.looks == 0) return {AttemptDecision::LookAgain, 20s, false};
    return {f.attempt == 1 ? AttemptDecision::Retry : AttemptDecision::Failed};
}

std::string_view to_string(AttemptDecision d) {
    switch (d) {
        case AttemptDecision::Retry: return "retry";
        case AttemptDecision::LookAgain: return "look again";
        case AttemptDecision::Success: return "success";
        case AttemptDecision::NotConfirmed: return "not confirmed";
        case AttemptDecision::Failed: return "failed";
        case AttemptDecision::Stopped: return "stopped";
    }
    return "";
}

}  // namespace qv
