#pragma once

// Lines of the discovery replies; the reply itself is split by
// core/ssh/marked_reply.

#include <QString>

namespace tv::logs {

// A "path|size|readable" line cut at its last two "|", so the path may hold
// "|" itself; false when it has fewer.
struct StatLine {
    QString path;
    QString size;
    QString readable;
};
bool split_stat_line(const QString& line, StatLine& out);

}  // namespace tv::logs
