#include "core/logs/log_sections.h"

namespace tv::logs {

QString script_part(const char* name, const QString& command) {
    return QStringLiteral("echo '") + QString::fromLatin1(MARKER) + QString::fromLatin1(name) +
           QStringLiteral("'; ") + command;
}

QHash<QString, QStringList> split_sections(const QString& output) {
    QHash<QString, QStringList> sections;
    const QString marker = QString::fromLatin1(MARKER);
    QString open;  // the name of the open section
    bool any_open = false;
    const QStringList lines = output.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        // The split leaves one empty piece after a final line feed.
        if (i == lines.size() - 1 && line.isEmpty()) break;
        if (line.endsWith('\r')) line.chop(1);
        if (line.startsWith(marker)) {
            const QString name = line.mid(marker.size()).trimmed();
            sections[name] = QStringList();
            open = name;
            any_open = true;
        } else if (any_open) {
            sections[open].append(line);
        }
    }
    return sections;
}

int section_status(const QStringList& lines) {
    for (const QString& line : lines) {
        const QString t = line.trimmed();
        if (t.isEmpty()) continue;
        bool ok = false;
        const int v = t.toInt(&ok);
        return ok ? v : 1;
    }
    return 1;
}

bool has_non_blank(const QStringList& lines) {
    for (const QString& line : lines) {
        if (!line.trimmed().isEmpty()) return true;
    }
    return false;
}

bool access_refused(const QString& message) {
    return message.contains(QLatin1String("Permission denied")) ||
           message.contains(QLatin1String("insufficient permissions"), Qt::CaseInsensitive);
}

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

}  // namespace tv::logs
