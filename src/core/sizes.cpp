/*
 * Cuts a byte count into an amount, a unit and a number of decimals: one division loop serves two
 * rounding forms, and the formatter then applies the decimals they chose.
 */
#include "core/sizes.h"

#include <cmath>

#include "core/pyformat.h"

namespace tv::sizes {

namespace {

Parts divide(double bytes, Unit last) {
    Parts p{bytes, Unit::b, 0};
    // Stopping at the last unit lets the amount pass 1024: 2048 TB stays 2048 in whole(), but
    // becomes 2 PB in general().
    while (p.amount >= 1024 && p.unit != last) {
        p.amount /= 1024;
        p.unit = static_cast<Unit>(static_cast<int>(p.unit) + 1);
    }
    return p;
}

}  // namespace

Parts general(double bytes) {
    Parts p = divide(bytes, Unit::pb);
    p.decimals = p.amount >= 100 || p.unit == Unit::b ? 0 : 1;
    return p;
}

Parts whole(double bytes) {
    Parts p = divide(bytes, Unit::tb);
    p.decimals = p.unit == Unit::tb ? 1 : 0;
    // A whole number below 1024 of its unit, even where it rounds up to 1024.
    if (p.decimals == 0) p.amount = std::nearbyint(p.amount);
    return p;
}

std::string number(const Parts& parts) {
    return pyformat::fixed(parts.amount, parts.decimals);
}

const char* english_unit(Unit unit) {
    static const char* const words[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    return words[static_cast<int>(unit)];
}

}  // namespace tv::sizes
