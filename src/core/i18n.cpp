/*
 * Turns dotted keys into interface text. The tr functions take a template from the current
 * language's table, falling back to English and then to the key, and put named values into its
 * placeholders; a template that cannot be filled is returned as it stands. The language is cached
 * in current_language behind language_mutex, while the lookup tables are built once and stay
 * unchanged.
 */
#include "core/i18n.h"

#include <QStringList>
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/app_settings.h"
#include "core/pyformat.h"

namespace tv::i18n {

extern const std::span<const Entry> STRINGS_EN;
extern const std::span<const Entry> STRINGS_UK;
extern const std::span<const Entry> STRINGS_RU;

namespace {

using Table = std::unordered_map<std::string_view, const char*>;

// The map's keys are views into the entries' own characters, so the entries must outlive it, as
// the compiled-in tables do. If a key occurs twice, emplace keeps the first text.
Table index(std::span<const Entry> entries) {
    Table table;
    table.reserve(entries.size());
    for (const auto& e : entries)
        table.emplace(e.key, e.text);
    return table;
}

const Table* table_for(std::string_view code) {
    // All three maps are built on the first call, whichever language is asked for. C++ makes this
    // initialisation thread-safe, and later calls read the maps without a lock.
    static const Table en = index(STRINGS_EN);
    static const Table uk = index(STRINGS_UK);
    static const Table ru = index(STRINGS_RU);
    if (code == "en") return &en;
    if (code == "uk") return &uk;
    if (code == "ru") return &ru;
    return nullptr;
}

const char* lookup(const Table& table, std::string_view key) {
    auto it = table.find(key);
    if (it == table.end() || it->second[0] == '\0') return nullptr;
    return it->second;
}

std::mutex language_mutex;
std::optional<std::string> current_language;

QString template_for(std::string_view key) {
    const std::string lang = get_language().value_or(DEFAULT_LANGUAGE);
    const Table* table = table_for(lang);
    const Table* en = table_for("en");
    const char* text = table ? lookup(*table, key) : nullptr;
    if (!text) text = lookup(*en, key);
    if (!text) return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
    return QString::fromUtf8(text);
}

// One replacement field: the value for `format_spec` ("" or ".Nf"), or nothing.
std::optional<QString> render(const Arg& arg, const QString& format_spec) {
    if (format_spec.isEmpty()) {
        if (auto* s = std::get_if<QString>(&arg.value)) return *s;
        if (auto* i = std::get_if<long long>(&arg.value)) return QString::number(*i);
        return QString::fromStdString(pyformat::repr(std::get<double>(arg.value)));
    }
    if (format_spec.size() < 3 || format_spec[0] != '.' || !format_spec.endsWith('f'))
        return std::nullopt;
    const auto decimals =
        pyformat::parse_int(format_spec.mid(1, format_spec.size() - 2).toStdString());
    // The digit test refuses specs such as ".+2f" whatever parse_int makes of the sign. The upper
    // bound keeps a template from asking for an enormous string.
    if (!decimals || *decimals < 0 || *decimals > 100 || !format_spec[1].isDigit())
        return std::nullopt;
    double number = 0;
    if (auto* i = std::get_if<long long>(&arg.value)) {
        number = static_cast<double>(*i);
    } else if (auto* d = std::get_if<double>(&arg.value)) {
        number = *d;
    } else {
        return std::nullopt;
    }
    return QString::fromStdString(pyformat::fixed(number, static_cast<int>(*decimals)));
}

}  // namespace

std::span<const Entry> strings(std::string_view code) {
    if (code == "en") return STRINGS_EN;
    if (code == "uk") return STRINGS_UK;
    if (code == "ru") return STRINGS_RU;
    return {};
}

std::optional<QString> format(const QString& templ, std::initializer_list<Arg> values) {
    QString out;
    out.reserve(templ.size() + 16);
    const qsizetype n = templ.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = templ[i];
        if (c == '}') {
            if (i + 1 < n && templ[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            return std::nullopt;
        }
        if (c != '{') {
            out += c;
            continue;
        }
        if (i + 1 < n && templ[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        // For "{size:.1f}" at position 0, close is 9, the name is "size" and the spec is ".1f"; a
        // whole number 3 then gives "3.0". Inserted text is not scanned again, so braces inside a
        // value stay literal.
        const qsizetype close = templ.indexOf('}', i + 1);
        if (close < 0) return std::nullopt;
        const QString field = templ.mid(i + 1, close - i - 1);
        if (field.contains('{')) return std::nullopt;
        const qsizetype colon = field.indexOf(':');
        const QString name = colon < 0 ? field : field.left(colon);
        const QString format_spec = colon < 0 ? QString() : field.mid(colon + 1);
        const Arg* found = nullptr;
        for (const Arg& a : values) {
            // There is no break, so the last of several values with the same name wins.
            if (name == QLatin1String(a.name)) found = &a;
        }
        if (!found) return std::nullopt;
        auto text = render(*found, format_spec);
        if (!text) return std::nullopt;
        out += *text;
        i = close;
    }
    return out;
}

QString tr(std::string_view key) {
    return template_for(key);
}

QString tr(std::string_view key, std::initializer_list<Arg> values) {
    const QString templ = template_for(key);
    return format(templ, values).value_or(templ);
}

int plural_form(std::string_view lang, long long n) {
    const long long a = n < 0 ? -n : n;
    if (lang == "uk" || lang == "ru") {
        // In Ukrainian and Russian the last digit decides, except for the teens: 21 gives form 0
        // and 23 gives form 1, but 11 and 13 both give form 2.
        if (a % 10 == 1 && a % 100 != 11) return 0;
        if (a % 10 >= 2 && a % 10 <= 4 && (a % 100 < 12 || a % 100 > 14)) return 1;
        return 2;
    }
    return a == 1 ? 0 : 1;
}

QString tr_plural(std::string_view key, long long n, std::initializer_list<Arg> values) {
    const QStringList forms = template_for(key).split(u'|');
    const int at = plural_form(get_language().value_or(DEFAULT_LANGUAGE), n);
    // The index is capped at the last form, so a two-form English fallback still works when form 2
    // is asked for. The count only selects the form; to be shown, it must also be among the
    // values.
    const QString templ = forms[std::min<qsizetype>(at, forms.size() - 1)];
    return format(templ, values).value_or(templ);
}

std::optional<std::string> get_language() {
    // The lock covers the settings read as well, so a value just read cannot overwrite one that
    // set_language stores meanwhile. An unset language is not cached, and the next call reads the
    // setting again.
    std::lock_guard lock(language_mutex);
    if (current_language) return current_language;
    const auto value = app_settings::get("language");
    if (value.is_null()) return std::nullopt;
    // Any other value counts as chosen; a code outside the tables reads as English.
    current_language = value.is_string() ? value.get<std::string>() : json_file::dump(value);
    return current_language;
}

void set_language(const std::string& code) {
    {
        // The lock ends before the setting is written, so text lookups in other threads need not
        // wait for that write.
        std::lock_guard lock(language_mutex);
        current_language = code;
    }
    app_settings::set_value("language", code);
}

void _forget_language() {
    std::lock_guard lock(language_mutex);
    current_language.reset();
}

}  // namespace tv::i18n
