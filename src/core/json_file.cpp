/*
 * Reads and writes JSON by the rules of Python's json module and replaces files in one step.
 * Incoming text goes through parse, where a Reader walks it once and returns a value or nothing.
 * Outgoing values are turned into text by dump and handed to atomic_write, which fills a temporary
 * file and renames it over the target. Malformed text gives an empty result, whereas a value that
 * has no JSON form throws std::invalid_argument.
 */
#include "core/json_file.h"

#include "core/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/pyformat.h"

namespace tv::json_file {
namespace {

void append_hex4(std::string& out, unsigned v) {
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hex[(v >> shift) & 0xF];
}

// Decodes one UTF-8 sequence starting at s[i]; advances i.
char32_t next_code_point(std::string_view s, size_t& i) {
    char32_t cp = 0;
    const size_t n = utf8_sequence_at(s, i, cp);
    // The exception leaves dump() when a string being written is not valid UTF-8; parse_string
    // catches it and reports a failed parse.
    if (n == 0) throw std::invalid_argument("invalid UTF-8 in JSON text");
    i += n;
    return cp;
}

void dump_string(std::string& out, const std::string& s, bool ensure_ascii) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        const size_t start = i;
        const char32_t cp = next_code_point(s, i);
        // Inside this switch, continue goes on with the next character of the while loop and break
        // falls through to the general rules below it.
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        // Control characters are escaped even when ensure_ascii is off, since JSON does not allow
        // them raw inside a string.
        if (cp < 0x20) {
            append_hex4(out, cp);
        } else if (cp < 0x80 || !ensure_ascii) {
            out.append(s, start, i - start);
        } else if (cp < 0x10000) {
            append_hex4(out, cp);
        } else {
            // Code points above 0xFFFF need a UTF-16 surrogate pair. For U+1F600, v is 0xF600, its
            // upper bits 0x3D give d83d and its lower ten bits 0x200 give de00.
            const char32_t v = cp - 0x10000;
            append_hex4(out, 0xD800 + (v >> 10));
            append_hex4(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
}

void dump_float(std::string& out, double v) {
    // Standard JSON has no such numbers; these are Python's spellings, and Reader accepts all
    // three back.
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v < 0 ? "-Infinity" : "Infinity";
    } else {
        out += pyformat::repr(v);
    }
}

void newline(std::string& out, const Style& style, int level) {
    // A negative indent means the whole value stays on one line. Otherwise indent 2 at level 3
    // starts the new line with six spaces.
    if (style.indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(style.indent) * level, ' ');
}

void dump_value(std::string& out, const Json& v, const Style& style, int level) {
    // The comma carries a space only in one-line output, as in "[1, 2]"; with indentation a line
    // break follows and the space would trail.
    const char* item_sep = style.indent < 0 ? ", " : ",";
    switch (v.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            dump_float(out, v.get<double>());
            break;
        case Json::value_t::string:
            dump_string(out, v.get_ref<const std::string&>(), style.ensure_ascii);
            break;
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += item_sep;
                first = false;
                newline(out, style, level + 1);
                dump_value(out, item, style, level + 1);
            }
            newline(out, style, level);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += item_sep;
                first = false;
                newline(out, style, level + 1);
                dump_string(out, it.key(), style.ensure_ascii);
                out += ": ";
                dump_value(out, it.value(), style, level + 1);
            }
            newline(out, style, level);
            out += '}';
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            throw std::invalid_argument("value cannot be written as JSON");
    }
}

// A recursive-descent reader with Python's json rules (which nlohmann's parser
// does not follow for NaN and Infinity).
class Reader {
  public:
    // The reader keeps a view, so the text must outlive it. The position is not reset, so one
    // reader serves one document.
    explicit Reader(std::string_view text) : s_(text) {}

    std::optional<Json> document() {
        Json value;
        skip_blanks();
        if (!parse_value(value, 0)) return std::nullopt;
        skip_blanks();
        // Anything but blanks after the value makes the whole text invalid, so "1 2" gives
        // nothing. This check also catches the rest of words and numbers that ended early, such as
        // "nullx" or "01".
        if (i_ != s_.size()) return std::nullopt;
        return value;
    }

  private:
    // Limits the recursion, so that deeply nested text fails to parse instead of exhausting the
    // stack. The outermost container has depth 1.
    static constexpr int max_depth = 1000;

    void skip_blanks() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }

    // The position moves only on a match, so callers can try one word after another. At the end of
    // the text substr gives an empty view, which matches none of the words used here.
    bool take(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // A false result ends the whole parse. There is no backtracking, and both out and the position
    // may be left half changed, so neither may be used after a failure.
    bool parse_value(Json& out, int depth) {
        if (i_ >= s_.size()) return false;
        switch (s_[i_]) {
            case '{':
                return parse_object(out, depth + 1);
            case '[':
                return parse_array(out, depth + 1);
            case '"': {
                std::string text;
                if (!parse_string(text)) return false;
                out = std::move(text);
                return true;
            }
            case 't':
                out = true;
                return take("true");
            case 'f':
                out = false;
                return take("false");
            case 'n':
                out = nullptr;
                return take("null");
            case 'N':
                out = std::numeric_limits<double>::quiet_NaN();
                return take("NaN");
            case 'I':
                out = std::numeric_limits<double>::infinity();
                return take("Infinity");
            default:
                // A minus sign opens both this word and ordinary negative numbers, so the word has
                // to be tried first.
                if (take("-Infinity")) {
                    out = -std::numeric_limits<double>::infinity();
                    return true;
                }
                return parse_number(out);
        }
    }

    bool parse_object(Json& out, int depth) {
        if (depth > max_depth) return false;
        ++i_;
        out = Json::object();
        skip_blanks();
        if (take("}")) return true;
        while (true) {
            std::string key;
            // After a comma the loop returns here and demands a quote, which is why a trailing
            // comma as in {"a":1,} is refused.
            if (i_ >= s_.size() || s_[i_] != '"' || !parse_string(key)) return false;
            skip_blanks();
            if (!take(":")) return false;
            skip_blanks();
            Json value;
            if (!parse_value(value, depth)) return false;
            // A repeated key keeps its first place and takes the last value.
            out[key] = std::move(value);
            skip_blanks();
            if (take("}")) return true;
            if (!take(",")) return false;
            skip_blanks();
        }
    }

    bool parse_array(Json& out, int depth) {
        if (depth > max_depth) return false;
        ++i_;
        out = Json::array();
        skip_blanks();
        if (take("]")) return true;
        while (true) {
            Json value;
            // For "[1,]" this call meets the closing bracket, finds no number there and fails, so
            // trailing commas are refused in arrays too.
            if (!parse_value(value, depth)) return false;
            out.push_back(std::move(value));
            skip_blanks();
            if (take("]")) return true;
            if (!take(",")) return false;
            skip_blanks();
        }
    }

    std::optional<unsigned> hex4() {
        if (i_ + 4 > s_.size()) return std::nullopt;
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_ + k];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= unsigned(c - 'A' + 10);
            else
                return std::nullopt;
        }
        // The position advances only once all four characters have proved to be hex digits of
        // either case.
        i_ += 4;
        return v;
    }

    bool parse_string(std::string& out) {
        ++i_;  // the opening quote
        while (i_ < s_.size()) {
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            // Raw control characters, line breaks included, are refused as in Python's strict
            // mode; they have to be written as escapes.
            if (c < 0x20) return false;
            if (c != '\\') {
                // Unescaped characters are checked as UTF-8 and their original bytes copied, so
                // the resulting string is valid UTF-8.
                const size_t start = i_;
                try {
                    next_code_point(s_, i_);
                } catch (const std::invalid_argument&) {
                    return false;
                }
                out.append(s_, start, i_ - start);
                continue;
            }
            if (++i_ >= s_.size()) return false;
            const char e = s_[i_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    auto v = hex4();
                    if (!v) return false;
                    char32_t cp = *v;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // A surrogate pair; a lone half cannot be kept as UTF-8.
                        if (!take("\\u")) return false;
                        auto low = hex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                        // Reverses the split made by dump_string: d83d and de00 give 0x10000 +
                        // (0x3D << 10) + 0x200, which is 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return false;
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    bool parse_number(Json& out) {
        const size_t start = i_;
        const auto digits = [&] {
            const size_t from = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
                ++i_;
            return i_ - from;
        };
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        // A leading zero stands alone: "01" ends after the 0, and the 1 then fails as trailing
        // text.
        if (i_ < s_.size() && s_[i_] == '0') {
            ++i_;
        } else if (digits() == 0) {
            return false;
        }
        bool integral = true;
        // Like Python, "1." and "1e" end the number before the dot or the "e",
        // and what follows then fails as trailing text.
        if (i_ + 1 < s_.size() && s_[i_] == '.' && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
            ++i_;
            digits();
            integral = false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            // Remembers where the "e" stood, so that an exponent without digits can be given back
            // to the caller unread.
            const size_t mark = i_++;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (digits() == 0) {
                i_ = mark;
            } else {
                integral = false;
            }
        }
        const std::string_view text = s_.substr(start, i_ - start);
        if (integral) {
            std::int64_t v = 0;
            auto res = std::from_chars(text.data(), text.data() + text.size(), v);
            if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
                out = v;
                return true;
            }
            // Reached when the number does not fit a signed 64-bit integer: 9223372036854775808 is
            // kept as unsigned. A negative one fails here too, because from_chars takes no minus
            // sign for unsigned types, and goes on to become a float.
            std::uint64_t u = 0;
            res = std::from_chars(text.data(), text.data() + text.size(), u);
            if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
                out = u;
                return true;
            }
        }
        // Beyond 64 bits a whole number becomes a float, as nlohmann keeps it.
        const auto v = pyformat::parse_float(text);
        if (!v) return false;
        out = *v;
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
};

// The name stays in the target's directory, because rename() cannot cross file systems. For
// "/a/b.json" it is "/a/.b.json.tmp-" followed by a random number in base 36.
QByteArray temp_name_for(const QByteArray& target) {
    const int slash = target.lastIndexOf('/');
    const QByteArray dir = slash >= 0 ? target.left(slash + 1) : QByteArray();
    const QByteArray base = slash >= 0 ? target.mid(slash + 1) : target;
    const quint64 r = QRandomGenerator::system()->generate64();
    return dir + "." + base + ".tmp-" + QByteArray::number(r, 36);
}

bool write_all(int fd, const QByteArray& data) {
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        // write() may accept fewer bytes than offered, so the loop goes on from where it stopped.
        // A call interrupted by a signal is simply repeated.
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// The rename would replace a file whatever its mode; a rewrite in place would
// not, and a file made read-only must keep its content. Root passes access(),
// so the owner's write bit is checked on its own.
bool may_replace(const QByteArray& target) {
    struct stat st {};
    if (::stat(target.constData(), &st) != 0) return true;  // nothing there to keep
    return (st.st_mode & S_IWUSR) != 0 && ::access(target.constData(), W_OK) == 0;
}

}  // namespace

std::string dump(const Json& value, const Style& style) {
    std::string out;
    dump_value(out, value, style, 0);
    return out;
}

std::optional<Json> parse(std::string_view text) {
    // A leading UTF-8 byte order mark is dropped, since Reader would take it for an invalid value.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return Reader(text).document();
}

// A missing, unreadable, empty or malformed file gives nothing. A file that holds just null gives
// a value, so the two cases can be told apart.
std::optional<Json> read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    return parse(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

QString text_of(const Json& object, const char* key, const QString& fallback) {
    // A value of the wrong type is treated like a missing key. On something other than an object,
    // find() returns end(), so the fallback applies there as well.
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return QString::fromStdString(it->get<std::string>());
}

bool bool_of(const Json& object, const char* key, bool fallback) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

double number_of(const Json& object, const char* key, double fallback) {
    const auto it = object.find(key);
    // Integers and floats both count as numbers; a number written as a string does not.
    if (it == object.end() || !it->is_number()) return fallback;
    return it->get<double>();
}

std::optional<QString> set_aside(const QString& path) {
    const QString aside =
        path + SET_ASIDE_INFIX + QDateTime::currentDateTimeUtc().toString("yyyyMMdd-HHmmss-zzz");
    // QFile::rename does not overwrite, so if the new name is already taken the file stays where
    // it is and the result is empty.
    if (!QFile::rename(path, aside)) return std::nullopt;
    return aside;
}

bool atomic_write(const QString& path, const QByteArray& data, const WriteOptions& options) {
    const QByteArray target = QFile::encodeName(path);
    std::optional<mode_t> keep_mode;
    if (!options.mode) {
        struct stat st {};
        // With no mode requested, the permissions of the existing file are carried over to the one
        // that will replace it.
        if (::stat(target.constData(), &st) == 0) keep_mode = st.st_mode & 07777;
    }

    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = temp_name_for(target);
        // The umask applies to 0666, which is the default mode of new files.
        const mode_t create_mode = options.mode ? *options.mode : 0666;
        // O_EXCL makes the call fail rather than open something that already has this name; only
        // that failure is retried, with a new random name.
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    bool ok = true;
    if (options.mode) {
        // The umask may have removed bits at creation, for example 0666 becoming 0644 under 022,
        // so a requested mode is set again explicitly. Failure here abandons the write.
        ok = ::fchmod(fd, *options.mode) == 0;
    } else if (keep_mode) {
        ::fchmod(fd, *keep_mode);  // best effort, like an in-place rewrite
    }
    // The data is forced to disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    ok = ok && write_all(fd, data) && ::fsync(fd) == 0;
    // close() stands first so that it runs even after an earlier failure; the other way round the
    // descriptor would leak.
    ok = (::close(fd) == 0) && ok;
    ok = ok && may_replace(target);
    if (ok) ok = ::rename(temp.constData(), target.constData()) == 0;
    // After a failure the target still has its old content, and just the temporary file has to go.
    if (!ok) ::unlink(temp.constData());
    return ok;
}

bool write(const QString& path, const Json& value, const Style& style,
           const WriteOptions& options) {
    // The text is complete before any file is touched, so an exception from dump() leaves the disk
    // unchanged. It reaches the caller as an exception, not as false.
    return atomic_write(path, QByteArray::fromStdString(dump(value, style)), options);
}

}  // namespace tv::json_file
