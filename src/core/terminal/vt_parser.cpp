#include "core/terminal/vt_parser.h"

#include <cstring>

namespace tv::vt {

namespace {

constexpr unsigned char ESC = 0x1b;
constexpr unsigned char BEL = 0x07;
constexpr unsigned char CAN = 0x18;
constexpr unsigned char SUB = 0x1a;
constexpr unsigned char DEL = 0x7f;
constexpr char32_t REPLACEMENT = 0xfffd;

inline bool printable_ascii(unsigned char b) {
    return b >= 0x20 && b < 0x7f;
}

// The end of the run of printable ASCII that starts at s: eight bytes at a
// time while none is below 0x20 or above 0x7e, then byte by byte.
const unsigned char* printable_run(const unsigned char* s, const unsigned char* end) {
    constexpr uint64_t ONES = 0x0101010101010101ull;
    constexpr uint64_t HIGH = 0x8080808080808080ull;
    while (end - s >= 8) {
        uint64_t w;
        std::memcpy(&w, s, 8);
        const uint64_t below = (w - 0x20 * ONES) & ~w & HIGH;  // some byte < 0x20
        const uint64_t above = ((w + ONES) | w) & HIGH;        // some byte > 0x7e
        if ((below | above) != 0) break;
        s += 8;
    }
    while (s < end && printable_ascii(*s))
        ++s;
    return s;
}

// A parameter's value with one more decimal digit; -1 (nothing yet) counts
// as 0, and the value stops at the largest a sequence keeps.
inline int with_digit(int value, unsigned char b) {
    const int v = (value < 0 ? 0 : value) * 10 + (b - '0');
    return v > CsiSeq::MAX_VALUE ? CsiSeq::MAX_VALUE : v;
}

}  // namespace

// The common cases (text, ESC [ and the digits and semicolons of a control
// sequence) are taken here in bulk; every other byte goes through step().
void Parser::feed(const char* data, std::size_t n) {
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    const auto* end = s + n;
    while (s < end) {
        switch (state_) {
            case State::ground:
                if (utf8_need_ == 0) {
                    const unsigned char* q = printable_run(s, end);
                    if (q != s) {
                        h_.print_ascii(reinterpret_cast<const char*>(s),
                                       static_cast<std::size_t>(q - s));
                        s = q;
                        continue;
                    }
                    if (*s == ESC && end - s >= 2 && s[1] == '[') {
                        s += 2;
                        esc_intermediate_ = 0;
                        begin_csi();
                        continue;
                    }
                }
                ground_byte(*s++);
                break;
            case State::escape:
                if (*s == '[') {
                    ++s;
                    begin_csi();
                } else {
                    step(*s++);
                }
                break;
            case State::csi_entry:
            case State::csi_param: {
                const unsigned char* q = csi_params(s, end);
                if (q == s) {
                    step(*s++);
                } else {
                    s = q;
                }
                break;
            }
            default:
                step(*s++);
                break;
        }
    }
}

// Digits, semicolons and the final byte of a control sequence, as csi_byte()
// reads them; stops before any other byte and returns where it stopped.
const unsigned char* Parser::csi_params(const unsigned char* s, const unsigned char* end) {
    // The value being read stays in a local; members are written when it ends.
    int value = param_value_;
    State state = state_;
    for (; s < end; ++s) {
        const unsigned char b = *s;
        if (b >= '0' && b <= '9') {
            value = with_digit(value, b);
            state = State::csi_param;
        } else if (b == ';') {
            param_value_ = value;
            end_param();
            value = -1;
            next_is_sub_ = false;
            state = State::csi_param;
        } else if (b >= 0x40 && b < DEL) {
            param_value_ = value;
            state_ = State::ground;
            dispatch_csi(b);
            return s + 1;
        } else {
            break;
        }
    }
    param_value_ = value;
    state_ = state;
    return s;
}

void Parser::ground_byte(unsigned char b) {
    if (utf8_need_ > 0 || b >= 0x80) {
        utf8_byte(b);
        return;
    }
    if (b == ESC) {
        state_ = State::escape;
        esc_intermediate_ = 0;
    } else if (b == CAN || b == SUB) {
        h_.dropped();  // nothing to cancel in ground state
    } else if (b == DEL) {
        // fill, ignored
    } else if (b < 0x20) {
        h_.execute(b);
    } else {
        char c = static_cast<char>(b);
        h_.print_ascii(&c, 1);
    }
}

void Parser::utf8_byte(unsigned char b) {
    if (utf8_need_ > 0) {
        if ((b & 0xc0) == 0x80) {
            utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3f);
            if (--utf8_need_ == 0) {
                bool bad = utf8_cp_ < utf8_min_ || utf8_cp_ > 0x10ffff ||
                           (utf8_cp_ >= 0xd800 && utf8_cp_ <= 0xdfff);
                h_.print(bad ? REPLACEMENT : utf8_cp_);
            }
            return;
        }
        // A sequence cut short: mark it and read this byte afresh.
        utf8_need_ = 0;
        h_.print(REPLACEMENT);
        ground_byte(b);
        return;
    }
    if (b >= 0xc2 && b <= 0xdf) {
        utf8_cp_ = b & 0x1f;
        utf8_need_ = 1;
        utf8_min_ = 0x80;
    } else if (b >= 0xe0 && b <= 0xef) {
        utf8_cp_ = b & 0x0f;
        utf8_need_ = 2;
        utf8_min_ = 0x800;
    } else if (b >= 0xf0 && b <= 0xf4) {
        utf8_cp_ = b & 0x07;
        utf8_need_ = 3;
        utf8_min_ = 0x10000;
    } else {
        h_.print(REPLACEMENT);
    }
}

// C0 controls inside escape and control sequences act at once, as on a VT;
// CAN and SUB abandon the sequence. True when the byte was handled.
bool Parser::control_in_sequence(unsigned char b) {
    if (b == CAN || b == SUB) {
        state_ = State::ground;
        h_.dropped();
        return true;
    }
    if (b == ESC) {
        state_ = State::escape;
        esc_intermediate_ = 0;
        h_.dropped();
        return true;
    }
    if (b < 0x20) {
        h_.execute(b);
        return true;
    }
    return b == DEL;
}

void Parser::step(unsigned char b) {
    switch (state_) {
        case State::ground:
            ground_byte(b);
            return;
        case State::escape:
        case State::escape_intermediate:
            escape_byte(b);
            return;
        case State::csi_entry:
        case State::csi_param:
        case State::csi_intermediate:
        case State::csi_ignore:
            csi_byte(b);
            return;
        case State::osc:
            if (b == BEL) {
                state_ = State::ground;
                h_.osc_dispatch(osc_);
            } else if (b == ESC) {
                state_ = State::osc_escape;
            } else if (b == CAN || b == SUB) {
                state_ = State::ground;
                h_.dropped();
            } else if (b >= 0x20 && osc_.size() < MAX_OSC) {
                osc_.push_back(static_cast<char>(b));
            }
            return;
        case State::osc_escape:
            if (b == '\\') {
                state_ = State::ground;
                h_.osc_dispatch(osc_);
                return;
            }
            // Not a string terminator: the string is dropped and a new escape begins.
            state_ = State::escape;
            esc_intermediate_ = 0;
            h_.dropped();
            escape_byte(b);
            return;
        case State::ignored_string:
            if (b == ESC) {
                state_ = State::ignored_string_escape;
            } else if (b == CAN || b == SUB) {
                state_ = State::ground;
            }
            return;
        case State::ignored_string_escape:
            if (b == '\\') {
                state_ = State::ground;
                return;
            }
            state_ = State::escape;
            esc_intermediate_ = 0;
            escape_byte(b);
            return;
    }
}

void Parser::escape_byte(unsigned char b) {
    if (b >= 0x80) {
        // Not part of any escape: the sequence ends and the byte is text.
        state_ = State::ground;
        ground_byte(b);
        return;
    }
    if (control_in_sequence(b)) return;
    if (b < 0x30) {  // 0x20-0x2f
        if (esc_intermediate_ == 0) esc_intermediate_ = static_cast<char>(b);
        state_ = State::escape_intermediate;
        return;
    }
    if (state_ == State::escape) {
        switch (b) {
            case '[':
                begin_csi();
                return;
            case ']':
                osc_.clear();
                state_ = State::osc;
                return;
            case 'P':
            case 'X':
            case '^':
            case '_':
                state_ = State::ignored_string;
                h_.dropped();
                return;
            default:
                break;
        }
    }
    state_ = State::ground;
    h_.esc_dispatch(esc_intermediate_, static_cast<char>(b));
}

void Parser::begin_csi() {
    // Parameters past `count` are never read, so they are left as they were.
    csi_.marker = 0;
    csi_.intermediate = 0;
    csi_.final = 0;
    csi_.count = 0;
    csi_.colon_before = 0;
    param_value_ = -1;
    next_is_sub_ = false;
    state_ = State::csi_entry;
}

void Parser::end_param() {
    if (csi_.count < CsiSeq::MAX_PARAMS) {
        csi_.params[csi_.count] = param_value_;
        if (next_is_sub_) csi_.colon_before |= 1u << csi_.count;
        ++csi_.count;
    }
    param_value_ = -1;
}

void Parser::csi_byte(unsigned char b) {
    if (b >= 0x80) {
        state_ = State::ground;
        ground_byte(b);
        return;
    }
    if (control_in_sequence(b)) return;
    if (b >= 0x40) {  // final byte
        bool ignored = state_ == State::csi_ignore;
        state_ = State::ground;
        if (!ignored) dispatch_csi(b);
        return;
    }
    if (state_ == State::csi_ignore) return;
    if (b < 0x30) {  // intermediate
        if (csi_.intermediate == 0) csi_.intermediate = static_cast<char>(b);
        state_ = State::csi_intermediate;
        return;
    }
    if (state_ == State::csi_intermediate) {  // parameters after an intermediate are malformed
        state_ = State::csi_ignore;
        h_.dropped();
        return;
    }
    if (b >= '<') {  // 0x3c-0x3f: a marker, valid only first
        if (state_ == State::csi_entry) {
            csi_.marker = static_cast<char>(b);
            state_ = State::csi_param;
        } else {
            state_ = State::csi_ignore;
            h_.dropped();
        }
        return;
    }
    state_ = State::csi_param;
    if (b == ';' || b == ':') {
        end_param();
        next_is_sub_ = b == ':';
        return;
    }
    param_value_ = with_digit(param_value_, b);
}

void Parser::dispatch_csi(unsigned char final) {
    // A trailing parameter counts when anything was written for it.
    if (param_value_ >= 0 || csi_.count > 0 || next_is_sub_) end_param();
    csi_.final = static_cast<char>(final);
    h_.csi_dispatch(csi_);
}

}  // namespace tv::vt
