#pragma once

// Passwords typed into statements, hidden before a statement is stored.

#include <string>
#include <vector>

namespace tv::sql {

struct Redacted {
    std::string text;                  // the statement with each secret as '***'
    std::vector<std::string> secrets;  // the literals' contents, as typed
};

// Replaces the string literal that holds a password: after IDENTIFIED BY (and
// WITH ... BY, USING, REPLACE in such a statement), after a word ending in
// PASSWORD (PASSWORD 'x', PASSWORD('x'), MASTER_PASSWORD = 'x'), and after the
// "=" of SET PASSWORD. Quotes, comments and ";" are followed as the engine
// reads them: backslash escapes for MySQL and E'' strings, dollar quotes for
// PostgreSQL. An unterminated literal is hidden to the end of the text.
Redacted redact_secrets(const std::string& sql, const std::string& engine);

// `text` with every occurrence of each secret replaced by ***.
std::string hide_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace tv::sql
