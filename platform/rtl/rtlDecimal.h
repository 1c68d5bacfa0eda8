// Exact comparisons of decimals read from text (rtlNumber's TDecimalText).
#pragma once
#include <cstdint>

#include "platform/rtl/rtlNumber.h"

namespace zf::rtl {

// Three-way comparison of two decimals' values (-1, 0, 1).
int CompareDecimal(const TDecimalText& a, const TDecimalText& b);

// A decimal as a BCD that compares with every decimal of at most aIntDigits integer digits and
// aPlaces decimals as the decimal itself does: a magnitude of 10^aIntDigits or more becomes
// 10^aIntDigits (with its sign), and digits past aPlaces decimals become one digit 1 at place
// aPlaces + 1 (the value stays strictly between the same two neighbours of aPlaces decimals). A
// value that needs neither keeps its digits. False when the result needs more than 64 digits.
bool DecimalToComparableBcd(const TDecimalText& aValue, int32_t aIntDigits, int32_t aPlaces, TBcd& aResult);

}  // namespace zf::rtl
