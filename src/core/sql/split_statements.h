#pragma once

// Cuts a script into statements at each ";" that ends a line (white space may
// follow it). Nothing is parsed: a ";" at a line's end inside a string still
// cuts, and one followed by a comment does not.

#include <QStringList>

namespace tv::sql {

QStringList split_statements(const QString& text);

}  // namespace tv::sql
