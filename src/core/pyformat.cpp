/*
 * Converts numbers to and from text in Python's form, independent of the process locale. The work
 * rests on to_chars and from_chars, with the layout, signs and range errors that differ from
 * Python handled around them. Parsers return nullopt unless the whole trimmed text is a number.
 */
#include "core/pyformat.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace tv::pyformat {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string special(double value) {
    // NaN goes first: it compares false with 0 and would otherwise come out as "inf".
    if (std::isnan(value)) return "nan";
    return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string repr(double value) {
    if (!std::isfinite(value)) return special(value);

    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, res.ptr - buf);

    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const int decpt = exponent + 1;  // digits before the decimal point

    // to_chars gives the shortest digits, and decpt picks the layout. 0.0001 has decpt -3 and
    // prints in full; 0.00001 has -4 and becomes "1e-05"; 1e16 has 17 and becomes "1e+16".
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int mag = std::abs(exponent);
        if (mag < 10) out += '0';
        out += std::to_string(mag);
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-decpt), '0');
        out += digits;
    } else if (static_cast<size_t>(decpt) >= digits.size()) {
        // 1500 arrives as "1.5e+03": digits "15", decpt 4, so two zeros and ".0" make "1500.0".
        out += digits;
        out.append(decpt - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, decpt);
        out += '.';
        out.append(digits, decpt);
    }
    return out;
}

std::string fixed(double value, int decimals) {
    if (!std::isfinite(value)) return special(value);
    // A double's exact fixed expansion fits in ~330 digits before the point.
    std::string buf(400 + static_cast<size_t>(decimals), '\0');
    // 2.675 with two decimals gives "2.67", as the stored double lies just below the tie.
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed,
                             decimals);
    buf.resize(res.ptr - buf.data());
    return buf;
}

std::optional<double> parse_float(std::string_view text) {
    std::string_view s = trim(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // from_chars takes a "-" itself, so without this test "+-1" would pass as a number.
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    // from_chars also takes "nan(chars)", which Python does not.
    if (s.find('(') != std::string_view::npos) return std::nullopt;
    double value = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // from_chars leaves value untouched here, so strtod_l supplies it: infinity for "1e400", 0 for
    // "1e-400". res.ptr still marks the end of the number, so the check below holds.
    if (res.ec == std::errc::result_out_of_range) {
        // Python keeps the overflowed or underflowed value rather than failing.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
        value = strtod_l(std::string(s).c_str(), nullptr, c_locale);
    } else if (res.ec != std::errc()) {
        return std::nullopt;
    }
    if (res.ptr != s.data() + s.size()) return std::nullopt;
    return negative ? -value : value;
}

std::optional<long long> parse_int(std::string_view text) {
    std::string_view s = trim(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    long long value = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), value);
    // Overflow is refused, not clamped, and "12.0" fails because parsing stops at the point.
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace tv::pyformat
