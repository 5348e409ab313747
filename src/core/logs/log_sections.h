#pragma once

// Lines of the discovery replies; the reply itself is split by
// core/ssh/marked_reply.

#include <QString>
#include <QtGlobal>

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

// The most a read of a file takes from its end: a file without line feeds
// costs this, not its size.
inline constexpr qint64 TAIL_BYTES = 8 << 20;

// The last `lines` lines of the file's last TAIL_BYTES, followed through
// rotation when `follow`. A followed file the reader cannot read fails as
// the plain read does (tail -F would wait for it for ever, its refusal
// never seen). The command is for sh.
QString tail_file_command(const QString& path, int lines, bool follow);

}  // namespace tv::logs
