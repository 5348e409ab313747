/*
 * Walks a statement once from left to right, copying it to the output, and puts '***' in place of
 * a string literal when the tokens just before it announce a password. Each branch of the scan
 * takes one lexical unit whole (comment, literal, quoted name, word or single character) and
 * yields the index after it, so a quote inside a comment is not read as the start of a literal.
 * The token history decides what is secret and starts afresh at each ";". The contents taken out
 * are returned beside the text, so that hide_secrets can remove them from a related text such as
 * an error message.
 */
#include "core/sql/redact_secrets.h"

#include <cctype>

#include "core/sql/sql_client.h"

namespace tv::sql {
namespace {

// Bytes from 0x80 up count as word characters, which keeps UTF-8 names in one token. The casts
// matter because isalnum is undefined for negative char values.
bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

std::string upper(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The tokens of one statement so far: words upper-cased, literals as "'",
// quoted names as "\"", other characters as themselves.
class Statement {
  public:
    // Both flags stay set until the statement ends. The size test has to run before push_back: it
    // holds only when PASSWORD is the second token, right after SET.
    void push(std::string token) {
        if (token == "IDENTIFIED") identified_ = true;
        if (tokens_.size() == 1 && tokens_[0] == "SET" && token == "PASSWORD") set_password_ = true;
        tokens_.push_back(std::move(token));
    }

    // Reads the history backwards, stepping over one "(" and then one "=". For MASTER_PASSWORD =
    // 'x', back(0) is "=", so i becomes 1 and back(1) ends with PASSWORD.
    bool secret_follows() const {
        size_t i = 0;
        if (back(i) == "(") ++i;  // PASSWORD('x')
        if (back(i) == "=") ++i;  // MASTER_PASSWORD = 'x'
        if (ends_with(back(i), "PASSWORD")) return true;
        const std::string& last = back(0);
        // Without identified_, the literal in ORDER BY 'x' would be taken for a password.
        if (identified_ && (last == "BY" || last == "USING" || last == "REPLACE")) return true;
        // The word before "=" is the host here, so only the flag from the statement's start can
        // tell.
        return set_password_ && last == "=";  // SET PASSWORD FOR u@h = 'x'
    }

  private:
    // Counts from the newest token, 0 being the last. Past the oldest it gives an empty string, so
    // callers can probe a short history without checking its size.
    const std::string& back(size_t i) const {
        static const std::string none;
        return i < tokens_.size() ? tokens_[tokens_.size() - 1 - i] : none;
    }

    std::vector<std::string> tokens_;
    bool identified_ = false;
    bool set_password_ = false;
};

// The end of a quoted run that starts at `from` (just past the opening
// quote): the index of the closing quote, or the text's size.
size_t quoted_end(const std::string& s, size_t from, char quote, bool backslash) {
    size_t j = from;
    while (j < s.size()) {
        if (backslash && s[j] == '\\') {
            j += 2;
        } else if (s[j] == quote) {
            // A doubled quote is part of the contents. In 'it''s' with from = 1, the pair at 3 and
            // 4 is skipped and the closing quote is found at 6.
            if (j + 1 < s.size() && s[j + 1] == quote) {
                j += 2;
            } else {
                return j;
            }
        } else {
            ++j;
        }
    }
    return s.size();
}

}  // namespace

Redacted redact_secrets(const std::string& sql, const std::string& engine) {
    // Any engine name other than POSTGRES gets the MySQL quoting rules.
    const bool mysql = engine != POSTGRES;
    const size_t n = sql.size();
    Redacted out;
    Statement st;
    // A literal from `start` whose contents run from `body` to `end`, with the
    // next token at `next`.
    auto literal = [&](size_t start, size_t body, size_t end, size_t next) {
        // The question must be asked before the literal's own token is pushed, since it is about
        // the tokens in front of it.
        if (st.secret_follows()) {
            out.secrets.push_back(sql.substr(body, end - body));
            out.text += "'***'";
        } else {
            out.text.append(sql, start, next - start);
        }
        st.push("'");
        return next;
    };
    auto keep = [&](size_t start, size_t next) {
        out.text.append(sql, start, next - start);
        return next;
    };
    size_t i = 0;
    while (i < n) {
        const char c = sql[i];
        const char d = i + 1 < n ? sql[i + 1] : '\0';
        const bool word_start = i == 0 || !word_char(sql[i - 1]);
        if ((c == '-' && d == '-') || (mysql && c == '#')) {  // comments take no part
            const size_t eol = sql.find('\n', i);
            i = keep(i, eol == std::string::npos ? n : eol);
        } else if (c == '/' && d == '*') {
            const size_t close = sql.find("*/", i + 2);
            i = keep(i, close == std::string::npos ? n : close + 2);
        } else if (c == '\'' || (mysql && c == '"')) {
            const size_t end = quoted_end(sql, i + 1, c, mysql);
            // For an unterminated literal end equals n, so the next index is capped there.
            i = literal(i, i + 1, end, std::min(end + 1, n));
        } else if (!mysql && (c == 'E' || c == 'e') && d == '\'' && word_start) {
            // Backslash escapes apply in E'' strings, unlike plain PostgreSQL ones. The contents
            // begin after both the E and the quote.
            const size_t end = quoted_end(sql, i + 2, '\'', true);
            i = literal(i, i + 2, end, std::min(end + 1, n));
        } else if ((!mysql && c == '"') || (mysql && c == '`')) {  // a quoted name
            const size_t end = quoted_end(sql, i + 1, c, false);
            i = keep(i, std::min(end + 1, n));
            st.push("\"");
        } else if (!mysql && c == '$' && word_start && d != '\0' &&
                   !std::isdigit(static_cast<unsigned char>(d))) {
            size_t j = i + 1;
            while (j < n && sql[j] != '$' && word_char(sql[j]))
                ++j;
            if (j < n && sql[j] == '$') {  // $tag$ ... $tag$
                const std::string tag = sql.substr(i, j - i + 1);
                // The closing tag must match the opening one exactly. For $a$xy$a$ the tag is
                // found again at 5, the contents are 3 to 5 and the scan goes on at 8.
                const size_t close = sql.find(tag, j + 1);
                i = close == std::string::npos ? literal(i, j + 1, n, n)
                                               : literal(i, j + 1, close, close + tag.size());
            } else {
                st.push(upper(sql.substr(i, j - i)));
                i = keep(i, j);
            }
        } else if (word_char(c)) {
            size_t j = i;
            while (j < n && word_char(sql[j]))
                ++j;
            st.push(upper(sql.substr(i, j - i)));
            i = keep(i, j);
        } else {
            if (c == ';') {
                // Dropping tokens and flags keeps an IDENTIFIED in one statement from marking
                // literals in the next.
                st = Statement{};
            } else if (!std::isspace(static_cast<unsigned char>(c))) {
                st.push(std::string(1, c));
            }
            i = keep(i, i + 1);
        }
    }
    return out;
}

std::string hide_secrets(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        // An empty string is found at every position, so the loop below would never end.
        if (secret.empty()) continue;
        // The search resumes after the three stars just written; otherwise a secret of "*" would
        // match its own replacement forever.
        for (size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

}  // namespace tv::sql
