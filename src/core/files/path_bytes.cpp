/*
 * Converts file names between raw bytes and QString: path_text escapes the bytes that are not
 * UTF-8, and path_bytes turns the escapes back. path_display drops that information, so its result
 * is for the eye and not for opening files.
 */
#include "core/files/path_bytes.h"

#include "core/utf8.h"

namespace tv::files {

QString path_text(std::string_view bytes) {
    QString out;
    out.reserve(static_cast<qsizetype>(bytes.size()));
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        const size_t n = utf8_sequence_at(bytes, i, cp);
        if (n == 0) {
            // Byte 0xFF becomes U+DCFF.
            out += QChar(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[i])));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out += QChar(QChar::highSurrogate(cp));
            out += QChar(QChar::lowSurrogate(cp));
        } else {
            out += QChar(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

std::string path_bytes(const QString& path) {
    std::string out;
    out.reserve(static_cast<size_t>(path.size()));
    const auto put = [&](char32_t cp) { append_utf8(out, cp); };
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t u = path[i].unicode();
        // Real pairs are tested first: U+1F480 is D83D DC80, and its second half alone would read
        // as escaped byte 0x80.
        if (QChar::isHighSurrogate(u) && i + 1 < path.size() &&
            QChar::isLowSurrogate(path[i + 1].unicode())) {
            put(QChar::surrogateToUcs4(u, path[i + 1].unicode()));
            ++i;
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            out += static_cast<char>(u - 0xDC00);  // an escaped byte
        } else if (QChar::isSurrogate(u)) {
            // Other lone surrogates have no UTF-8 form.
            put(0xFFFD);
        } else {
            put(u);
        }
    }
    return out;
}

QString path_display(const QString& path) {
    return QString::fromUtf8(path_bytes(path));
}

}  // namespace tv::files
