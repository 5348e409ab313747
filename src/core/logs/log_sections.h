#pragma once

// The reply of a discovery script: "##TERVANA-NAME" marker lines open named
// sections, and each section holds the lines printed after its marker.

#include <QHash>
#include <QString>
#include <QStringList>

namespace tv::logs {

inline constexpr const char* MARKER = "##TERVANA-";

// One part of a discovery script: its marker line, then its command.
QString script_part(const char* name, const QString& command);

// Lines before the first marker are dropped; a repeated name starts its
// section again, empty. A carriage return before a line feed is dropped.
QHash<QString, QStringList> split_sections(const QString& output);

// The first non-blank line read as a whole number; 1 when there is none or it
// is no number.
int section_status(const QStringList& lines);

bool has_non_blank(const QStringList& lines);

// A read's failure text that says the login user may not read the source:
// "Permission denied" (as tail and cat print it) or journalctl's own refusal
// ("No journal files were opened due to insufficient permissions.").
bool access_refused(const QString& message);

// A "path|size|readable" line cut at its last two "|", so the path may hold
// "|" itself; false when it has fewer.
struct StatLine {
    QString path;
    QString size;
    QString readable;
};
bool split_stat_line(const QString& line, StatLine& out);

}  // namespace tv::logs
