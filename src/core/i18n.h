#pragma once

// Interface texts by dotted key, in Ukrainian, Russian and English, with
// Python str.format-style placeholders ("{host}", "{size:.1f}").

#include <QString>
#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tv::i18n {

struct Language {
    const char* code;
    const char* name;
};

inline constexpr std::array<Language, 3> LANGUAGES = {{
    {"uk", "Українська"},
    {"ru", "Русский"},
    {"en", "English"},
}};

inline constexpr const char* DEFAULT_LANGUAGE = "en";

struct Entry {
    const char* key;
    const char* text;
};

// The compiled-in table of one language; empty for an unknown code.
std::span<const Entry> strings(std::string_view code);

// One named value for a placeholder: a text, a whole number or a real number.
struct Arg {
    template <typename T>
    Arg(const char* n, T v) : name(n), value(convert(v)) {}

    const char* name;
    std::variant<QString, long long, double> value;

  private:
    template <typename T>
    static std::variant<QString, long long, double> convert(T v) {
        if constexpr (std::is_same_v<T, bool>) {
            static_assert(!std::is_same_v<T, bool>, "booleans have no text form");
        } else if constexpr (std::is_integral_v<T>) {
            return static_cast<long long>(v);
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<double>(v);
        } else {
            return QString(v);
        }
    }
};

// Text of `key` in the current language, else English, else the key itself.
// Without values the template comes back unchanged, braces included. With
// values every placeholder must be filled, or the template comes back as is.
QString tr(std::string_view key);
QString tr(std::string_view key, std::initializer_list<Arg> values);

// A text that depends on a count: its entry holds the language's forms
// joined by "|", in the order of `plural_form` (English: one|other;
// Ukrainian and Russian: one|few|many). `values` fill the chosen form.
QString tr_plural(std::string_view key, long long n, std::initializer_list<Arg> values);
// Which form `n` takes in `lang` (0-based, as above); English rules for
// codes outside the tables.
int plural_form(std::string_view lang, long long n);

// Fills a template by the rules above; exposed for tests.
std::optional<QString> format(const QString& templ, std::initializer_list<Arg> values);

// The current language, read once from "settings.json"; nothing until chosen.
std::optional<std::string> get_language();

// Makes `code` current at once and stores it (a failed write is ignored).
void set_language(const std::string& code);

// Drops the language held in memory, as a new run would; for tests.
void _forget_language();

}  // namespace tv::i18n
