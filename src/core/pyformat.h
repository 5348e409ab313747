#pragma once

// Number texts that match Python's, whatever the process locale says.
// printf, strtod and QString::number follow LC_NUMERIC or differ in rounding.

#include <optional>
#include <string>
#include <string_view>

namespace tv::pyformat {

// Shortest text that reads back as the same double, in Python's repr layout
// ("0.1", "1.0", "1e-05", "1e+16", "inf", "nan").
std::string repr(double value);

// Fixed decimals, like format(value, ".2f"): rounded from the exact binary value,
// ties to even.
std::string fixed(double value, int decimals);

// Python's float(text): blanks around the number allowed, "inf"/"nan" accepted.
std::optional<double> parse_float(std::string_view text);

// A whole decimal number with optional sign and blanks around it.
std::optional<long long> parse_int(std::string_view text);

}  // namespace tv::pyformat
