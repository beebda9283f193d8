#pragma once
// A nesting limit for JSON read from outside the process (the state file, DevTools messages, service replies,
// worker messages): the JSON library parses, copies and frees nested values by recursion, so a text nested a
// hundred thousand deep would end the process on a stack overflow instead of being refused.
#include <cstddef>
#include <string_view>

namespace qv {

// Far deeper than any document the system reads or writes (the state file nests fewer than ten levels).
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Whether the arrays and objects of `text` nest at most `max_depth` deep (brackets inside strings do not count).
// Says nothing about whether the text is valid JSON; the parser still decides that.
bool json_depth_within(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

}  // namespace qv
