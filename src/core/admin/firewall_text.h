#pragma once

// Small text helpers the firewall's readers share.

#include <QString>
#include <QStringList>
#include <vector>

#include "core/ssh/marked_reply.h"

namespace tv::firewall::text {

inline QString joined(const QStringList& lines) {
    return lines.join(u'\n');
}

inline bool blank(const QString& text) {
    return text.trimmed().isEmpty();
}

// A reply as the tools printed it: the lines that split it up are ours.
inline QString without_markers(const QString& text) {
    QStringList kept;
    for (const QString& line : text.split(u'\n')) {
        if (!line.startsWith(QLatin1String(MARKER))) kept << line;
    }
    return kept.join(u'\n').trimmed();
}

// A firewalld rich rule's words: bare ones and key="value" pairs, quotes kept
// whole, so a log prefix never reads as an element.
struct RichWord {
    QString key;
    QString value;
    bool pair = false;
};
std::vector<RichWord> rich_words(const QString& rule);

}  // namespace tv::firewall::text
