#pragma once
// What the publish-page automation reads of the object it runs for: the run control, the log emitter and a
// few per-post choices, under the names the older edition's window gives its controls. The account run
// passes a LegacyAdapter; the legacy window implements the same interface over its own controls (it must
// answer from the automation's thread).
#include <string>

namespace qv {

class Page;

inline constexpr int BREAK_FLAG_STOP = 0;
inline constexpr int BREAK_FLAG_RUN = 1;
inline constexpr int BREAK_FLAG_PAUSE = 3;

class AutomationHost {
public:
    virtual ~AutomationHost() = default;
    // 1 run, 3 pause, 0 stop; read at every checkpoint.
    virtual int break_flag() const = 0;
    // ms.txt.emit: one log line of the automation.
    virtual void emit_txt(const std::string& line) = 0;
    virtual bool radioButton_6_checked() const = 0;  // the post gets a scheduled time
    virtual bool radioButton_checked() const = 0;    // photo: the row has a cover, so no music
    virtual bool radioButton_2_checked() const = 0;  // photo: music "random"
    virtual bool radioButton_4_checked() const = 0;  // photo: a music name to search
    virtual std::string textEdit_text() const = 0;   // photo: the music name text
    // The task's own choices on the publish page (collection, group-buy brand scope), right after the mount step;
    // a host without such choices does nothing. Throws when a chosen collection cannot be set.
    virtual void apply_page_rules(const Page&) {}
};

}  // namespace qv
