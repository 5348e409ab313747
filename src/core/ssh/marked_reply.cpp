#include "core/ssh/marked_reply.h"

#include <algorithm>
#include <optional>

namespace tv {

QString marker_part(const char* name, const QString& command) {
    return QStringLiteral("echo '") + QString::fromLatin1(MARKER) + QString::fromLatin1(name) +
           QStringLiteral("'; ") + command;
}

namespace {

// The section name of a marker line, or nothing for an ordinary line.
std::optional<QString> marker_name(const QString& line, const MarkerForm& form) {
    const QString bare = form.blanks_around ? line.trimmed() : line;
    if (!bare.startsWith(form.prefix)) return std::nullopt;
    const QString rest = bare.mid(form.prefix.size());
    if (!form.word_names) return rest.trimmed();
    // "## B" is no marker: not even a blank may follow the prefix.
    if (rest.isEmpty() ||
        !std::all_of(rest.begin(), rest.end(), [](QChar c) { return c.isLetterOrNumber(); }))
        return std::nullopt;
    return rest;
}

}  // namespace

QHash<QString, QStringList> split_marked(const QString& reply, const MarkerForm& form) {
    QHash<QString, QStringList> sections;
    std::optional<QString> open;  // none before the first marker
    const QStringList lines = reply.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        // The split leaves one empty piece after a final line feed.
        if (i == lines.size() - 1 && line.isEmpty()) break;
        if (line.endsWith('\r')) line.chop(1);
        if (const auto name = marker_name(line, form)) {
            sections[*name] = QStringList();
            open = name;
        } else if (open) {
            sections[*open].append(line);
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
    return std::any_of(lines.begin(), lines.end(),
                       [](const QString& line) { return !line.trimmed().isEmpty(); });
}

}  // namespace tv
