#pragma once

// Reading JSON from outside (a provider's reply, a model's arguments): the
// nesting is bounded while parsing, before anything recursive (copies,
// serialisation, our own walks) touches the value, and members are added in
// linear time while keeping their order.

#include <string_view>

#include "core/ai/ai_provider.h"

namespace tv::ai {

// Deeper nesting than this is refused while parsing.
inline constexpr int MAX_JSON_DEPTH = 512;

struct ParsedJson {
    Json value{};           // discarded when not read
    bool too_deep = false;  // refused for its nesting
    bool ok() const { return !value.is_discarded(); }
};

ParsedJson read_json(std::string_view text);

// Whether brackets outside strings nest deeper than `limit`: one pass over
// the bytes, far cheaper than a parse.
bool nested_deeper(std::string_view text, int limit = MAX_JSON_DEPTH);

}  // namespace tv::ai
