#pragma once
// Text as spreadsheet parts store it: characters XML cannot carry are written as _xHHHH_ escapes.
#include <string>
#include <string_view>

namespace qv::xlsx {

std::string decode_escapes(std::string_view text);
std::string encode_escapes(std::string_view text);

}  // namespace qv::xlsx
