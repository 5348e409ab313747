#include "core/logs/log_sections.h"

#include "core/ssh/remote_stream.h"

namespace tv::logs {

bool split_stat_line(const QString& line, StatLine& out) {
    const qsizetype last = line.lastIndexOf('|');
    if (last <= 0) return false;
    const qsizetype middle = line.lastIndexOf('|', last - 1);
    if (middle < 0) return false;
    out.path = line.left(middle);
    out.size = line.mid(middle + 1, last - middle - 1);
    out.readable = line.mid(last + 1);
    return true;
}

bool access_refused(const QString& message) {
    return message.contains(QLatin1String("Permission denied")) ||
           message.contains(QLatin1String("insufficient permissions"), Qt::CaseInsensitive);
}

QString tail_file_command(const QString& path, int lines, bool follow) {
    const QString file = quote(path);
    const QString count = QString::number(lines);
    const QString bytes = QString::number(TAIL_BYTES);
    // tail -n alone reads back to the start of a file without line feeds.
    const QString plain = "tail -c " + bytes + " -- " + file + " | tail -n " + count;
    if (!follow) return plain;
    // The last bytes as of now go through tail -n; what is written after
    // them follows as it comes, from the same tail -F, so nothing falls
    // between the two.
    return "[ -r " + file + " ] || exec tail -c " + bytes + " -- " + file + "; s=$(wc -c < " +
           file + ") || exit 1; k=$((s > " + bytes + " ? s - " + bytes +
           " : 0)); tail -c +$((k + 1)) -F -- " + file + " | { head -c $((s - k)) | tail -n " +
           count + "; exec cat; }";
}

}  // namespace tv::logs
