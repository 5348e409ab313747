#pragma once

// Small text helpers the firewall's readers share.

#include <QString>
#include <QStringList>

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

}  // namespace tv::firewall::text
