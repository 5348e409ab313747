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

// A read's failure text that says the login user may not read the source:
// "Permission denied" (as tail and cat print it) or journalctl's own refusal
// ("No journal files were opened due to insufficient permissions.").
bool access_refused(const QString& message);

}  // namespace tv::logs
