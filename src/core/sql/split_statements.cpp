/*
 * Cuts at a ";" only if the white space after it holds a newline or reaches the text's end, so
 * "SELECT 1; SELECT 2" stays whole; pieces are trimmed and empty ones dropped.
 */
#include "core/sql/split_statements.h"

namespace tv::sql {

QStringList split_statements(const QString& text) {
    QStringList out;
    auto keep = [&](qsizetype from, qsizetype to) {
        const QString piece = text.mid(from, to - from).trimmed();
        if (!piece.isEmpty()) out.append(piece);
    };
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (text[i] != u';') continue;
        qsizetype j = i + 1;
        bool line_ends = false;
        while (j < n && text[j].isSpace()) {
            if (text[j] == u'\n') line_ends = true;
            ++j;
        }
        if (!line_ends && j < n) continue;
        keep(start, i);
        start = j;
        // The loop's ++i then lands on j.
        i = j - 1;
    }
    keep(start, n);
    return out;
}

}  // namespace tv::sql
