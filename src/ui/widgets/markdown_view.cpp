#include "ui/widgets/markdown_view.h"

#include <QRegularExpression>
#include <algorithm>
#include <vector>

#include "core/i18n.h"
#include "theme/theme.h"

namespace tv::markdown {

namespace {

using theme::ACCENT;

// Patterns on QRegularExpression: libstdc++'s std::regex recurses per
// character and can overflow on a long fence.
const QRegularExpression& fence_re() {
    static const QRegularExpression re("```([^\\n`]*)\\n?([\\s\\S]*?)```");
    return re;
}

QString strip_trailing_breaks(QString s) {
    while (!s.isEmpty() && (s.back() == '\n' || s.back() == '\r'))
        s.chop(1);
    return s;
}

// The family list inside a double-quoted style attribute.
QString mono_family() {
    return theme::mono_font_qss().replace('"', '\'');
}

// The fixed parts of a code block, built once a message: a reply of many
// small blocks would otherwise translate and format them again for each.
struct BlockParts {
    QString head = QStringLiteral("<p style=\"margin:10px 0 0 0; color:") + theme::TEXT_DIM +
                   "; font-size:" + QString::number(theme::FONT_XS) + "px;\">";
    QString plain_label = i18n::tr("ai.code_block");
    QString link = QStringLiteral("&nbsp;&nbsp;<a href=\"copy:");
    QString link_end = QStringLiteral("\" style=\"color:") + ACCENT + "; text-decoration:none;\">" +
                       escape(i18n::tr("ai.copy")) +
                       "</a></p><pre style=\"margin:2px 0 10px 0; background:" + theme::TV_BG_700 +
                       "; color:" + theme::TERMINAL_TEXT +
                       "; white-space:pre-wrap; font-family:" + mono_family() + ";\">";
    QString tail = QStringLiteral("</pre>");
};

// Built by concatenation: a chained arg() would fill placeholders inside the message.
void code_block(QString& html, const BlockParts& parts, const QString& language,
                const QString& body, int number) {
    html += parts.head;
    html += language.isEmpty() ? parts.plain_label : escape(language);
    html += parts.link;
    html += QString::number(number);
    html += parts.link_end;
    html += escape(body);
    html += parts.tail;
}

bool blank_char(QChar c) {
    const char16_t u = c.unicode();
    return u == ' ' || u == '\t' || u == '\n' || u == '\v' || u == '\f' || u == '\r';
}

// Bold between doubled marks, as the lazy pattern "MM(\S(?:.*?\S)?)MM" would
// replace it from left to right, in one pass: the nearest usable closing pair
// of every position is found beforehand, so a line of many opening marks and
// no close costs no more than a line without marks.
QString bold_pass(const QString& line, QChar mark) {
    if (!line.contains(QString(2, mark))) return line;
    const qsizetype n = line.size();
    auto pair_at = [&](qsizetype j) { return j + 1 < n && line[j] == mark && line[j + 1] == mark; };
    // close[j]: the smallest k >= j where a closing pair starts after a non-blank.
    std::vector<qsizetype> close(static_cast<size_t>(n + 1), -1);
    for (qsizetype j = n - 1; j >= 1; --j) {
        close[static_cast<size_t>(j)] =
            pair_at(j) && !blank_char(line[j - 1]) ? j : close[static_cast<size_t>(j + 1)];
    }
    QString out;
    qsizetype copied = 0;
    for (qsizetype i = 0; i + 2 < n;) {
        if (!pair_at(i) || blank_char(line[i + 2])) {
            ++i;
            continue;
        }
        // The longer body is tried first, then a body of one character.
        qsizetype j = i + 4 <= n ? close[static_cast<size_t>(i + 4)] : -1;
        if (j < 0 && pair_at(i + 3)) j = i + 3;
        if (j < 0) {
            ++i;
            continue;
        }
        out += QStringView(line).mid(copied, i - copied);
        out += QStringLiteral("<b>");
        out += QStringView(line).mid(i + 2, j - i - 2);
        out += QStringLiteral("</b>");
        i = copied = j + 2;
    }
    if (copied == 0) return line;
    out += QStringView(line).mid(copied);
    return out;
}

QString inline_line(const QString& raw) {
    static const QRegularExpression code_re("`([^`\\n]+)`");
    // Word characters of every script, so snake_case names in Cyrillic stay whole.
    constexpr auto unicode = QRegularExpression::UseUnicodePropertiesOption;
    static const QRegularExpression italic_star_re("(?<![*\\w])\\*(\\S(?:[^*]*?\\S)?)\\*(?![*\\w])",
                                                   unicode);
    static const QRegularExpression italic_under_re("(?<![_\\w])_(\\S(?:[^_]*?\\S)?)_(?![_\\w])",
                                                    unicode);
    static const QRegularExpression link_re("\\[([^\\]]+)\\]\\((https?://[^\\s)]+)\\)");
    // A bare address stops at white space, "<" or ")", and before an escaped
    // quote or angle bracket: "<https://x.org>" links to "https://x.org".
    static const QRegularExpression bare_re(
        "(?<![\"'>=])(https?://(?:(?!&gt;|&lt;|&quot;)[^\\s<)])+)");
    static const QRegularExpression placeholder_re(QString("%1(\\d+)%1").arg(QChar(0)));

    QString line = escape(raw);
    QStringList codes;
    QString out;
    // Inline code is set aside behind NUL-marked placeholders that no text holds.
    qsizetype last = 0;
    for (auto it = code_re.globalMatch(line); it.hasNext();) {
        const auto m = it.next();
        out += line.mid(last, m.capturedStart() - last);
        out += QChar(0) + QString::number(codes.size()) + QChar(0);
        codes << m.captured(1);
        last = m.capturedEnd();
    }
    out += line.mid(last);
    line = out;

    line = bold_marks(line);
    line.replace(italic_star_re, "<i>\\1</i>");
    line.replace(italic_under_re, "<i>\\1</i>");
    line.replace(link_re, QString("<a href=\"\\2\" style=\"color:%1;\">\\1</a>").arg(ACCENT));
    line.replace(bare_re, QString("<a href=\"\\1\" style=\"color:%1;\">\\1</a>").arg(ACCENT));

    if (!codes.isEmpty()) {
        const QString span =
            QString("<span style=\"background:%1; font-family:%2;\">&nbsp;%3&nbsp;</span>")
                .arg(theme::TV_BG_700, mono_family());
        out.clear();
        last = 0;
        for (auto it = placeholder_re.globalMatch(line); it.hasNext();) {
            const auto m = it.next();
            out += line.mid(last, m.capturedStart() - last);
            const int index = m.captured(1).toInt();
            out += index < codes.size() ? span.arg(codes[index]) : QString();
            last = m.capturedEnd();
        }
        out += line.mid(last);
        line = out;
    }
    return line;
}

QString classify(const QString& line) {
    static const QRegularExpression heading_re("^(#{1,6})\\s+(.*)$");
    static const QRegularExpression bullet_re("^\\s*[-*+]\\s+(.*)$");
    static const QRegularExpression number_re("^\\s*(\\d+)[.)]\\s+(.*)$");
    if (const auto m = heading_re.match(line); m.hasMatch()) {
        const int level = static_cast<int>(m.capturedLength(1));
        const int size = std::max(theme::FONT_BODY, theme::FONT_MD - level + 1);
        return QString("<p style=\"margin:10px 0 2px 0; font-weight:700; font-size:%1px;\">%2</p>")
            .arg(QString::number(size), m.captured(2));
    }
    if (const auto m = bullet_re.match(line); m.hasMatch()) {
        return QString(
                   "<p style=\"margin:2px 0 2px 14px;\"><span style=\"color:%1;\">•</span>"
                   "&nbsp;%2</p>")
            .arg(ACCENT, m.captured(1));
    }
    if (const auto m = number_re.match(line); m.hasMatch()) {
        return QString(
                   "<p style=\"margin:2px 0 2px 14px;\"><span style=\"color:%1;\">%2.</span>"
                   "&nbsp;%3</p>")
            .arg(ACCENT, m.captured(1), m.captured(2));
    }
    if (line.trimmed().isEmpty()) return {};
    return QString("<p style=\"margin:4px 0;\">%1</p>").arg(line);
}

QString inline_text(const QString& text) {
    if (text.trimmed().isEmpty()) return {};
    QString html;
    for (QString line : text.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        html += classify(inline_line(line));
    }
    return html;
}

}  // namespace

QString escape(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

QString bold_marks(const QString& line) {
    return bold_pass(bold_pass(line, u'*'), u'_');
}

Rendered render(const QString& text, int first) {
    Rendered r;
    r.plain_source = text;
    if (text.isEmpty()) return r;
    // Markup for the first MAX_MARKUP_LINES lines and MAX_CODE_BLOCKS blocks;
    // the rest is plain text, so a hostile reply of countless tiny lines or
    // blocks costs neither the rules nor the transcript's layout much.
    qsizetype cut = -1;  // the end of the last line with markup
    for (int lines = 0; lines < MAX_MARKUP_LINES; ++lines) {
        cut = text.indexOf(u'\n', cut + 1);
        if (cut < 0) break;
    }
    const QString head = cut < 0 ? text : text.left(cut + 1);
    qsizetype plain_from = head.size();
    int number = first;
    qsizetype last = 0;
    const BlockParts parts;
    bool capped = false;
    for (auto it = fence_re().globalMatch(head); it.hasNext();) {
        if (r.code_blocks.size() >= MAX_CODE_BLOCKS) {
            capped = true;
            break;
        }
        const auto m = it.next();
        r.html += inline_text(head.mid(last, m.capturedStart() - last));
        const QString body = strip_trailing_breaks(m.captured(2));
        code_block(r.html, parts, m.captured(1).trimmed(), body, number++);
        r.code_blocks << body;
        last = m.capturedEnd();
    }
    if (capped) {
        plain_from = last;
    } else {
        const QString rest = head.mid(last);
        // A message cut off inside a block still shows that block.
        if (rest.count("```") == 1) {
            const qsizetype at = rest.indexOf("```");
            r.html += inline_text(rest.left(at));
            QString after = rest.mid(at + 3);
            const qsizetype brk = after.indexOf('\n');
            if (brk >= 0) after = after.mid(brk + 1);
            const QString body = strip_trailing_breaks(after);
            code_block(r.html, parts, {}, body, number++);
            r.code_blocks << body;
        } else {
            r.html += inline_text(rest);
        }
    }
    if (plain_from < text.size()) {
        // Lines past MAX_SHOWN_LINES are not laid out at all: the whole reply
        // is still one click away through its copy link.
        qsizetype end = plain_from - 1;
        int lines = 0;
        for (; lines < MAX_SHOWN_LINES - MAX_MARKUP_LINES; ++lines) {
            end = text.indexOf(u'\n', end + 1);
            if (end < 0) break;
        }
        const bool clipped = end >= 0 && end + 1 < text.size();
        const QString plain =
            clipped ? text.mid(plain_from, end - plain_from) : text.mid(plain_from);
        r.html += QStringLiteral("<p style=\"margin:4px 0; white-space:pre-wrap;\">") +
                  escape(plain).replace(u'\n', QStringLiteral("<br>")) + QStringLiteral("</p>");
        if (clipped) {
            const qsizetype more = text.mid(end + 1).count(u'\n') + (text.endsWith(u'\n') ? 0 : 1);
            r.html += QStringLiteral("<p style=\"margin:4px 0; color:") + theme::TEXT_DIM + ";\">" +
                      escape(i18n::tr("ai.reply_clipped", {{"count", int(more)}})) +
                      QStringLiteral("</p>");
        }
    }
    return r;
}

}  // namespace tv::markdown
