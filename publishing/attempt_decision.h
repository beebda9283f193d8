#pragma once
// What the row step does after one attempt at a post, as a pure function of what the attempt reported and
// what the work list showed since. Every way the row can go on is decided here, so the guarantee "a post is
// never submitted twice" can be read (and tested) in one place:
// - once the submit button was clicked the post may exist: the row is never retried and never ends as a
//   plain failure or a silent stop; it is looked for on the work list (a stop does not cut that look short)
//   and ends as confirmed or "not confirmed";
// - before the click a stop ends the row as stopped, and a failure gets one look and at most one retry.
#include <chrono>
#include <string_view>

#include "publishing/publish_session.h"

namespace qv {

enum class WorkListResult { NotLooked, Found, NotFound };

struct AttemptFacts {
    AutomationOutcome::Kind kind = AutomationOutcome::Kind::NotSubmitted;
    bool submit_clicked = false;
    bool stop_set = false;
    PostStage failed_stage = PostStage::None;
    int attempt = 1;  // 1 or 2
    int looks = 0;    // work-list checks made since the attempt returned
    WorkListResult work_list = WorkListResult::NotLooked;  // what the last of them showed
};

enum class AttemptDecision {
    Retry,         // nothing was submitted: reopen the publish page and make the second attempt
    LookAgain,     // read the work list (for `look_limit`)
    Success,       // the post is on the work list
    NotConfirmed,  // submitted, or possibly so, and not found: a "发布结果核验" failure
    Failed,        // nothing was submitted and there is no attempt left: an ordinary failure
    Stopped,       // nothing was submitted and the run is stopping: no record
};

struct Decision {
    AttemptDecision what = AttemptDecision::Failed;
    std::chrono::seconds look_limit{0};
    bool look_ignores_stop = false;  // the look runs to its own limit even when a stop arrives
    bool operator==(const Decision&) const = default;
};

Decision decide_attempt(const AttemptFacts& facts);

std::string_view to_string(AttemptDecision d);

}  // namespace qv
