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

// The last `lines` lines of a file, followed through rotation when `follow`.
// A followed file the reader cannot read fails as the plain read does
// (tail -F would wait for it for ever, its refusal never seen).
QString tail_file_command(const QString& path, int lines, bool follow);

}  // namespace tv::logs
