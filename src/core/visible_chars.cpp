/*
 * Finds the code points of a text that would not show or would read as a path separator, and
 * writes the form to show instead. coded_offsets walks the UTF-16 text, asks hides about each code
 * point and adds rules for combining marks that depend on the neighbours. hides goes from cheap
 * range tests to Unicode properties and last to a confusables lookup, whose answers are kept per
 * thread. stand_in only formats a code point and does not test whether it hides.
 */
#include "core/visible_chars.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

#include <QChar>
#include <memory>
#include <unordered_map>

namespace tv {

namespace {

bool is_separator(char32_t c) {
    return c == '/' || c == '.' || c == '\\';
}

bool only_separators(QStringView text) {
    // No characters at all is not a separator, so an empty skeleton cannot mark its character.
    if (text.isEmpty()) return false;
    for (const QChar ch : text) {
        if (!is_separator(ch.unicode())) return false;
    }
    return true;
}

struct SpoofCloser {
    void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// One checker for the process: after it is made, reading skeletons is safe
// from any thread.
const USpoofChecker* spoof_checker() {
    static const std::unique_ptr<USpoofChecker, SpoofCloser> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<USpoofChecker, SpoofCloser> made(uspoof_open(&status));
        // A failed open leaves null for the life of the process; reads_as_separator then goes by
        // the compatibility form alone.
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return checker.get();
}

// Whether the confusables skeleton of `c`, or its compatibility form (the
// full-width solidus), is made of "/", "." and "\" only.
bool reads_as_separator(char32_t c) {
    UChar in[2];
    int32_t length = 0;
    // Writes one unit, or a surrogate pair above U+FFFF, so two units are enough for one code
    // point.
    U16_APPEND_UNSAFE(in, length, static_cast<UChar32>(c));
    if (const USpoofChecker* checker = spoof_checker()) {
        UChar out[16];
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = uspoof_getSkeleton(checker, 0, in, length, out, 16, &status);
        // A skeleton longer than 16 units is reported as an error, and the test below decides
        // instead.
        if (U_SUCCESS(status) &&
            only_separators(QStringView(reinterpret_cast<const char16_t*>(out), n))) {
            return true;
        }
    }
    // NFKC can give several characters: U+2026 becomes "...", all separators, so it counts.
    const QString one = QString::fromUcs4(&c, 1);
    return only_separators(one.normalized(QString::NormalizationForm_KC));
}

bool reads_as_separator_cached(char32_t c) {
    // Names hold few distinct characters; the bound keeps a long CJK listing small.
    thread_local std::unordered_map<char32_t, bool> known;
    if (const auto it = known.find(c); it != known.end()) return it->second;
    if (known.size() >= 4096) known.clear();
    const bool result = reads_as_separator(c);
    known.emplace(c, result);
    return result;
}

bool is_mark(char32_t c) {
    const auto category = QChar::category(c);
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing ||
           category == QChar::Mark_SpacingCombining;
}

bool composed(QStringView text) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    // When ICU fails the text counts as composed, and only marks after a separator or a coded
    // character are coded.
    if (U_FAILURE(status)) return true;
    const UBool yes = unorm2_isNormalized(nfc, reinterpret_cast<const UChar*>(text.utf16()),
                                          static_cast<int32_t>(text.size()), &status);
    return U_FAILURE(status) || yes;
}

}  // namespace

bool hides(char32_t c) {
    if (c == '\n') return false;
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return true;
    // Leaves before the lookup, which would otherwise report the plain "/", "." and "\"
    // themselves, and before the test that catches blanks.
    if (c < 0x80) return false;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
        return true;
    }
    switch (QChar::category(c)) {
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
        case QChar::Separator_Space:
            return true;
        default:
            break;
    }
    // Overlays (a long solidus through the letter before) draw a slash of their own.
    if (u_getCombiningClass(static_cast<UChar32>(c)) == 1) return true;
    return reads_as_separator_cached(c);
}

std::vector<qsizetype> coded_offsets(QStringView text) {
    std::vector<qsizetype> out;
    bool ascii = true;
    for (const QChar ch : text) {
        if (ch.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    }
    const bool decomposed = !ascii && !composed(text);
    bool after_separator = false;  // the last base character parts a path or is shown by code
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        const qsizetype at = i;
        // A pair is reported at its first unit; a lone surrogate stays as it is and hides by its
        // category.
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        const bool mark = !ascii && is_mark(c);
        // For "e" and U+0301 the text is not NFC, so offset 1 is coded; in "/" and U+0301 the
        // separator before it is reason enough.
        const bool coded = hides(c) || (mark && (decomposed || after_separator));
        if (coded) out.push_back(at);
        // A mark leaves the flag alone, so a second mark on the same base is coded too.
        if (!mark) after_separator = is_separator(c) || coded;
    }
    return out;
}

QString stand_in(char32_t c) {
    // Escape is 0x1B, and 0x1B + 0x40 = 0x5B, "[".
    if (c < 0x20) return QStringLiteral("^") + QChar(char16_t(c + 0x40));
    if (c == 0x7F) return QStringLiteral("^?");
    // Four digits is a minimum: 0xAD gives "<U+00AD>", while 0xE0001 keeps its five digits.
    return QStringLiteral("<U+%1>").arg(static_cast<uint>(c), 4, 16, QChar(u'0')).toUpper();
}

}  // namespace tv
