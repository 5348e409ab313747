#include "core/ai/ai_json.h"

#include <QHashFunctions>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tv::ai {

namespace {

// Below this many members a scan finds duplicates faster than an index.
constexpr size_t INDEX_FROM = 16;

using Members = Json::object_t::Container;

// The positions of an object's members by name: open addressing over the
// member list itself, so no name is copied.
class NameIndex {
  public:
    // The position of the last member's name: its own when new, else the
    // earlier member's.
    size_t add(const Members& members) {
        if (slots_.empty() || (members.size() + 1) * 2 > slots_.size()) rebuild(members);
        const size_t last = members.size() - 1;
        const std::string& name = members[last].first;
        for (size_t i = hash(name) & mask();; i = (i + 1) & mask()) {
            if (slots_[i] == EMPTY) {
                slots_[i] = last;
                return last;
            }
            if (members[slots_[i]].first == name) return slots_[i];
        }
    }

  private:
    static constexpr size_t EMPTY = SIZE_MAX;
    // Seeded per process: names are chosen by the sender, and an unseeded
    // hash lets them be made to share one probe run.
    static size_t hash(const std::string& s) {
        static const size_t seed = QHashSeed::globalSeed();
        return qHashBits(s.data(), s.size(), seed);
    }
    size_t mask() const { return slots_.size() - 1; }
    // Every member but the last, which add() places itself.
    void rebuild(const Members& members) {
        size_t size = 64;
        while (size < members.size() * 4)
            size *= 2;
        slots_.assign(size, EMPTY);
        for (size_t m = 0; m + 1 < members.size(); ++m) {
            size_t i = hash(members[m].first) & mask();
            while (slots_[i] != EMPTY)
                i = (i + 1) & mask();
            slots_[i] = m;
        }
    }
    std::vector<size_t> slots_;
};

// Builds the value from the parser's events. An object's members go straight
// to the end of its member list; a repeated name keeps its first place and
// takes the later value, as the library's own insertion does.
class Builder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        Frame& f = frames_.back();
        // The member list itself: the map's own lookups scan it.
        auto& members =
            static_cast<Json::object_t::Container&>(f.value->get_ref<Json::object_t&>());
        size_t at = members.size();
        if (members.size() < INDEX_FROM) {
            for (size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == name) {
                    at = i;
                    break;
                }
            }
            if (at == members.size()) members.emplace_back(std::move(name), Json());
        } else {
            members.emplace_back(std::move(name), Json());
            at = f.index.add(members);
            if (at != members.size() - 1) members.pop_back();  // a repeated name
        }
        f.slot = &members[at].second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    Json root{};
    bool too_deep = false;

  private:
    struct Frame {
        Json* value = nullptr;
        Json* slot = nullptr;  // an object's member awaiting its value
        NameIndex index{};
    };

    Json* place(Json&& v) {
        if (frames_.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame& f = frames_.back();
        if (f.value->is_array()) {
            auto& items = f.value->get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *f.slot = std::move(v);
        return f.slot;
    }
    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Json&& container) {
        if (frames_.size() >= static_cast<size_t>(MAX_JSON_DEPTH)) {
            too_deep = true;
            return false;
        }
        Json* at = place(std::move(container));
        frames_.push_back(Frame{at});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    std::vector<Frame> frames_;
};

}  // namespace

ParsedJson read_json(std::string_view text) {
    Builder builder;
    ParsedJson out;
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
    out.too_deep = builder.too_deep;
    if (ok) {
        out.value = std::move(builder.root);
    } else {
        out.value = Json(Json::value_t::discarded);
    }
    return out;
}

bool nested_deeper(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace tv::ai
