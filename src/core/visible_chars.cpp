#include "core/visible_chars.h"

#include <QChar>

namespace tv {

bool hides(char32_t c) {
    if (c == '\n') return false;
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return true;
    switch (c) {
        case 0x2044:  // fraction slash
        case 0x2215:  // division slash
        case 0x29F8:  // big solidus
        case 0xFF0F:  // fullwidth solidus
            return true;
        default:
            break;
    }
    switch (QChar::category(c)) {
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return true;
        case QChar::Separator_Space:
            return c != ' ';
        default:
            return false;
    }
}

QString stand_in(char32_t c) {
    if (c < 0x20) return QStringLiteral("^") + QChar(char16_t(c + 0x40));
    if (c == 0x7F) return QStringLiteral("^?");
    return QStringLiteral("<U+%1>").arg(static_cast<uint>(c), 4, 16, QChar(u'0')).toUpper();
}

}  // namespace tv
