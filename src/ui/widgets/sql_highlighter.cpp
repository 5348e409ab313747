/*
 * Colours one line of SQL at a time by running a fixed list of regular expressions over it and
 * giving each match the format of its rule. The list is built once and shared between
 * highlighters, while the colours and font styles live in each instance and are set by its
 * constructor. highlightBlock applies the rules in list order and then looks for block comments in
 * a pass of its own, because these can span lines and depend on the state the previous line left
 * behind.
 */
#include "ui/widgets/sql_highlighter.h"

#include <QRegularExpression>
#include <QStringList>

#include "theme/theme.h"

namespace tv {
namespace {

const char* const KEYWORDS[] = {
    "ADD",     "ALL",         "ALTER",      "AND",      "ANY",      "AS",        "ASC",
    "BEGIN",   "BETWEEN",     "BY",         "CASCADE",  "CASE",     "CHECK",     "COLUMN",
    "COMMIT",  "CONSTRAINT",  "CREATE",     "CROSS",    "DATABASE", "DEFAULT",   "DELETE",
    "DESC",    "DISTINCT",    "DROP",       "ELSE",     "END",      "EXCEPT",    "EXISTS",
    "EXPLAIN", "FOREIGN",     "FROM",       "FULL",     "GRANT",    "GROUP",     "HAVING",
    "IF",      "IGNORE",      "IN",         "INDEX",    "INNER",    "INSERT",    "INTERSECT",
    "INTO",    "IS",          "JOIN",       "KEY",      "LEFT",     "LIKE",      "LIMIT",
    "NOT",     "NULL",        "OFFSET",     "ON",       "OR",       "ORDER",     "OUTER",
    "PRIMARY", "PROCEDURE",   "REFERENCES", "RENAME",   "REPLACE",  "RETURNING", "REVOKE",
    "RIGHT",   "ROLLBACK",    "SELECT",     "SET",      "SHOW",     "START",     "TABLE",
    "THEN",    "TRANSACTION", "TRIGGER",    "TRUNCATE", "UNION",    "UNIQUE",    "UPDATE",
    "USE",     "USING",       "VALUES",     "VIEW",     "WHEN",     "WHERE",     "WITH",
};
const char* const TYPES[] = {
    "BIGINT",   "BINARY",    "BIT",       "BLOB",    "BOOL",      "BOOLEAN", "CHAR",     "DATE",
    "DATETIME", "DECIMAL",   "DOUBLE",    "ENUM",    "FLOAT",     "INT",     "INTEGER",  "JSON",
    "JSONB",    "LONGTEXT",  "MEDIUMINT", "NUMERIC", "REAL",      "SERIAL",  "SMALLINT", "TEXT",
    "TIME",     "TIMESTAMP", "TINYINT",   "UUID",    "VARBINARY", "VARCHAR",
};
const char* const FUNCTIONS[] = {
    "ABS",      "AVG",       "CAST",         "COALESCE",
    "CONCAT",   "COUNT",     "CURRENT_DATE", "CURRENT_TIMESTAMP",
    "DATE_ADD", "DATE_SUB",  "EXTRACT",      "GREATEST",
    "IFNULL",   "LEAST",     "LENGTH",       "LOWER",
    "MAX",      "MIN",       "NOW",          "NULLIF",
    "ROUND",    "SUBSTRING", "SUM",          "TRIM",
    "UPPER",
};

// Joins a word list into one case-insensitive pattern. The group makes both \b apply to the whole
// alternation; without it the first would bind to the first word and the last to the last word.
// The boundaries also keep DATE from matching inside DATE_ADD, since an underscore counts as a
// word character.
template <size_t N>
QRegularExpression words(const char* const (&list)[N]) {
    QStringList parts;
    for (const char* w : list)
        parts << QString::fromLatin1(w);
    return QRegularExpression(
        "\\b(?:" + parts.join('|') + ")\\b",
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
}

// Holds an index into formats_, not a format, so the shared list does not depend on the colours of
// one instance.
struct Rule {
    QRegularExpression pattern;
    SQLHighlighter::Format format;
};

// The order of the entries is their priority: SELECT inside quotes is first coloured as a keyword
// and then covered by the String rule. A new rule must be placed with that in mind.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> all = [] {
        const auto unicode = QRegularExpression::UseUnicodePropertiesOption;
        // The number pattern takes 1.5 as one match and skips the digit in t1. The string pattern
        // accepts backslash escapes and doubled quotes, so 'it''s' is one string; without a
        // closing quote on the same line it does not match.
        return std::vector<Rule>{
            {words(KEYWORDS), SQLHighlighter::Keyword},
            {words(TYPES), SQLHighlighter::Type},
            {words(FUNCTIONS), SQLHighlighter::Function},
            {QRegularExpression("\\b\\d+(?:\\.\\d+)?\\b", unicode), SQLHighlighter::Number},
            {QRegularExpression("`[^`]*`"), SQLHighlighter::Ident},
            {QRegularExpression("\"[^\"]*\""), SQLHighlighter::Ident},
            {QRegularExpression("'(?:[^'\\\\]|\\\\.|'')*'"), SQLHighlighter::String},
            {QRegularExpression("--[^\\n]*"), SQLHighlighter::Comment},
            {QRegularExpression("#[^\\n]*"), SQLHighlighter::Comment},
        };
    }();
    return all;
}

QTextCharFormat coloured(const char* colour) {
    QTextCharFormat f;
    f.setForeground(QColor(colour));
    return f;
}

}  // namespace

SQLHighlighter::SQLHighlighter(QTextDocument* document) : QSyntaxHighlighter(document) {
    formats_[Keyword] = coloured(theme::CODE_KEYWORD);
    formats_[Keyword].setFontWeight(QFont::DemiBold);
    formats_[Type] = coloured(theme::CODE_TYPE);
    formats_[Function] = coloured(theme::CODE_FUNCTION);
    formats_[Number] = coloured(theme::CODE_NUMBER);
    formats_[Ident] = coloured(theme::CODE_IDENT);
    formats_[String] = coloured(theme::CODE_STRING);
    formats_[Comment] = coloured(theme::CODE_COMMENT);
    formats_[Comment].setFontItalic(true);
}

void SQLHighlighter::highlightBlock(const QString& text) {
    for (const auto& rule : rules()) {
        auto it = rule.pattern.globalMatch(text);
        while (it.hasNext()) {
            const auto m = it.next();
            if (m.capturedLength() > 0) {
                setFormat(int(m.capturedStart()), int(m.capturedLength()), formats_[rule.format]);
            }
        }
    }
    // Block comments, which may run over several lines. The search for "*/"
    // starts at the "/*" itself, so "/*/" is a whole comment.
    qsizetype start = previousBlockState() == IN_COMMENT ? 0 : text.indexOf(QLatin1String("/*"));
    bool open = false;
    while (start >= 0) {
        const qsizetype end = text.indexOf(QLatin1String("*/"), start);
        qsizetype length;
        if (end < 0) {
            length = text.size() - start;
            open = true;
        } else {
            length = end + 2 - start;
            open = false;
        }
        setFormat(int(start), int(length), formats_[Comment]);
        if (open) break;
        start = text.indexOf(QLatin1String("/*"), start + length);
    }
    // Set on each line, also when no comment is open: a changed state makes Qt highlight the
    // following line again, which is how opening or closing a comment spreads downwards.
    setCurrentBlockState(open ? IN_COMMENT : 0);
}

}  // namespace tv
