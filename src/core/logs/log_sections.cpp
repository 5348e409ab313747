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
    const QString plain = "tail -n " + count + " -- " + file;
    if (!follow) return plain;
    return "[ -r " + file + " ] || exec " + plain + "; exec tail -n " + count + " -F -- " + file;
}

}  // namespace tv::logs
