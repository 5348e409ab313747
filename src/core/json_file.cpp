#include "core/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cmath>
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
char32_t next_code_point(const std::string& s, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    int len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
        ++i;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        throw std::invalid_argument("invalid UTF-8 in JSON text");
    }
    if (i + len > s.size()) throw std::invalid_argument("invalid UTF-8 in JSON text");
    for (int k = 1; k < len; ++k) {
        const unsigned char cc = byte(i + k);
        if ((cc & 0xC0) != 0x80) throw std::invalid_argument("invalid UTF-8 in JSON text");
        cp = (cp << 6) | (cc & 0x3F);
    }
    static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        throw std::invalid_argument("invalid UTF-8 in JSON text");
    }
    i += len;
    return cp;
}

void dump_string(std::string& out, const std::string& s, bool ensure_ascii) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        const size_t start = i;
        const char32_t cp = next_code_point(s, i);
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
        if (cp < 0x20) {
            append_hex4(out, cp);
        } else if (cp < 0x80 || !ensure_ascii) {
            out.append(s, start, i - start);
        } else if (cp < 0x10000) {
            append_hex4(out, cp);
        } else {
            const char32_t v = cp - 0x10000;
            append_hex4(out, 0xD800 + (v >> 10));
            append_hex4(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
}

void dump_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v < 0 ? "-Infinity" : "Infinity";
    } else {
        out += pyformat::repr(v);
    }
}

void newline(std::string& out, const Style& style, int level) {
    if (style.indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(style.indent) * level, ' ');
}

void dump_value(std::string& out, const Json& v, const Style& style, int level) {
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

}  // namespace

std::string dump(const Json& value, const Style& style) {
    std::string out;
    dump_value(out, value, style, 0);
    return out;
}

std::optional<Json> read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    Json value = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

bool atomic_write(const QString& path, const QByteArray& data, const WriteOptions& options) {
    const QByteArray target = QFile::encodeName(path);
    std::optional<mode_t> keep_mode;
    if (!options.mode) {
        struct stat st {};
        if (::stat(target.constData(), &st) == 0) keep_mode = st.st_mode & 07777;
    }

    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = temp_name_for(target);
        // The umask applies to 0666, which is the default mode of new files.
        const mode_t create_mode = options.mode ? *options.mode : 0666;
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    bool ok = true;
    if (options.mode) {
        ok = ::fchmod(fd, *options.mode) == 0;
    } else if (keep_mode) {
        ::fchmod(fd, *keep_mode);  // best effort, like an in-place rewrite
    }
    ok = ok && write_all(fd, data) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.constData(), target.constData()) == 0;
    if (!ok) ::unlink(temp.constData());
    return ok;
}

bool write(const QString& path, const Json& value, const Style& style,
           const WriteOptions& options) {
    return atomic_write(path, QByteArray::fromStdString(dump(value, style)), options);
}

}  // namespace tv::json_file
