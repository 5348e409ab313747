#pragma once

// One model message's Markdown as rich-text HTML for a Qt text browser. The
// message is outside text: every line is escaped before any markup is made,
// so the only tags are our own, and only http and https addresses link. Each
// code block gets a "copy:N" link, numbered through the whole transcript.

#include <QString>
#include <QStringList>

namespace tv::markdown {

struct Rendered {
    QString html;
    QStringList code_blocks;  // the bodies, in order; "copy:N" copies the one numbered N
    QString plain_source;     // the text as passed in
};

// Past these the rest of a message is shown as plain text, and past
// MAX_SHOWN_LINES not at all (a line says how many lines are left out).
inline constexpr int MAX_MARKUP_LINES = 4000;
inline constexpr int MAX_CODE_BLOCKS = 200;
inline constexpr int MAX_SHOWN_LINES = 20000;

Rendered render(const QString& text, int first = 0);

// One escaped line's bold marks ("**x**", then "__x__") as <b> elements,
// in time linear in the line.
QString bold_marks(const QString& line);

// "&", "<", ">", '"' and "'" as character references.
QString escape(const QString& text);

}  // namespace tv::markdown
