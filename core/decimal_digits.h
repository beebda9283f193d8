#pragma once
// Decimal digits of every script (full-width ones included), as the schedule texts and hour plans accept them.

namespace qv {

// 0..9 for a decimal digit of any script, -1 otherwise.
int decimal_digit_value(char32_t c);

}  // namespace qv
