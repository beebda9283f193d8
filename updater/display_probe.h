#pragma once
// Whether a window can be opened at all: without a display the updater still does its whole job, only without
// its window, so that "assets/update_error.txt" is written whatever happens.
namespace qv {

bool display_available();

}  // namespace qv
