#pragma once

// The byte-stream half of the terminal emulator: a DEC-style state machine that
// turns what a shell prints into printable text, controls, escape, control and
// OSC sequences for a handler. UTF-8 and half-read sequences carry over between
// feed calls, so a block may end anywhere.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tv::vt {

// One control sequence (ESC [ ...), with its parameters as sent.
struct CsiSeq {
    static constexpr int MAX_PARAMS = 32;
    static constexpr int MAX_VALUE = 65535;

    char marker = 0;        // '?', '<', '=' or '>' right after ESC [, else 0
    char intermediate = 0;  // first byte of 0x20-0x2f before the final one, else 0
    char final = 0;
    int count = 0;                // parameters received (at most MAX_PARAMS)
    int params[MAX_PARAMS] = {};  // -1 where a parameter was left empty
    uint32_t colon_before = 0;    // bit i: parameter i followed ':' rather than ';'

    // Parameter i, or `fallback` when missing or empty.
    int get(int i, int fallback) const {
        return i < count && params[i] >= 0 ? params[i] : fallback;
    }
    // A count parameter: missing, empty and 0 all mean 1.
    int amount(int i) const {
        int v = get(i, 1);
        return v < 1 ? 1 : v;
    }
    bool is_sub(int i) const { return i < count && i > 0 && (colon_before >> i & 1u); }
};

// What the parser calls; the screen implements it.
class Handler {
  public:
    virtual ~Handler() = default;
    virtual void print_ascii(const char* text, std::size_t n) = 0;  // 0x20-0x7e only
    virtual void print(char32_t code_point) = 0;                    // anything above
    virtual void execute(unsigned char control) = 0;                // C0 controls and DEL
    virtual void esc_dispatch(char intermediate, char final) = 0;
    virtual void csi_dispatch(const CsiSeq& seq) = 0;
    virtual void osc_dispatch(std::string_view data) = 0;  // raw bytes between ESC ] and ST
    // A sequence or control that was read and dropped: cancelled, malformed or unsupported.
    virtual void dropped() {}
};

class Parser {
  public:
    static constexpr std::size_t MAX_OSC = 4096;  // longer strings are cut, not stored

    explicit Parser(Handler& handler) : h_(handler) {}

    void feed(const char* data, std::size_t n);
    void feed(std::string_view data) { feed(data.data(), data.size()); }

  private:
    enum class State : uint8_t {
        ground,
        escape,
        escape_intermediate,
        csi_entry,
        csi_param,
        csi_intermediate,
        csi_ignore,
        osc,
        osc_escape,
        ignored_string,  // DCS, SOS, PM and APC: read up to ST and dropped
        ignored_string_escape,
    };

    void ground_byte(unsigned char b);
    void utf8_byte(unsigned char b);
    void step(unsigned char b);
    void escape_byte(unsigned char b);
    void csi_byte(unsigned char b);
    const unsigned char* csi_params(const unsigned char* s, const unsigned char* end);
    void begin_csi();
    void end_param();
    void dispatch_csi(unsigned char final);
    bool control_in_sequence(unsigned char b);

    Handler& h_;
    State state_ = State::ground;

    char32_t utf8_cp_ = 0;
    char32_t utf8_min_ = 0;
    int utf8_need_ = 0;

    char esc_intermediate_ = 0;
    CsiSeq csi_;
    int param_value_ = -1;
    bool next_is_sub_ = false;

    std::string osc_;
};

}  // namespace tv::vt
