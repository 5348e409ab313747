#pragma once

// Replies of scripts that answer several questions at once: each part prints
// a marker line ("##TERVANA-" and the part's name) and then its output, and
// the reply is read back section by section.

#include <QHash>
#include <QString>
#include <QStringList>

namespace tv {

inline constexpr const char* MARKER = "##TERVANA-";

// One part of such a script: "echo '##TERVANA-NAME'; " and its command.
QString marker_part(const char* name, const QString& command);

struct MarkerForm {
    QString prefix = QString::fromLatin1(MARKER);
    // The metrics probe's own form: blanks may surround a marker line, and a
    // name of anything but letters and digits (or none) leaves it ordinary.
    bool blanks_around = false;
    bool word_names = false;
};

// Lines before the first marker are dropped; a name seen again starts its
// section afresh, empty. A line is a marker only when it begins with the
// prefix; its name is the rest, trimmed. A carriage return before a line feed
// is dropped, and a final line feed opens no empty line.
QHash<QString, QStringList> split_marked(const QString& reply, const MarkerForm& form = {});

// The first non-blank line read as a whole number; 1 when there is none or it
// is no number.
int section_status(const QStringList& lines);

bool has_non_blank(const QStringList& lines);

}  // namespace tv
