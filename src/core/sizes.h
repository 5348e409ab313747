#pragma once

// Sizes in steps of 1024, as a number and a unit: the one place that decides
// how a size is cut, so that every screen shows it alike. The screens put the
// unit words of the interface language to it (texts::SizeWords in ui/widgets/core_texts.h).

#include <string>

namespace tv::sizes {

enum class Unit { b, kb, mb, gb, tb, pb };

struct Parts {
    double amount = 0.0;
    Unit unit = Unit::b;
    int decimals = 0;
};

// Divided by 1024 while at least 1024, up to PB; no decimal for bytes or from
// 100 up, one otherwise: 1536 is 1.5 KB, 102400 is 100 KB.
Parts general(double bytes);

// The file lists' form: up to GB in whole numbers (an exact half to the even
// neighbour), then TB with one decimal: 1536 is 2 KB.
Parts whole(double bytes);

// The amount with its decimals, as Python's format writes it: "1.5", "100".
std::string number(const Parts& parts);

// The English unit word: "B", "KB", ... "PB".
const char* english_unit(Unit unit);

}  // namespace tv::sizes
