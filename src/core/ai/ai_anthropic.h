#pragma once

// Anthropic's Messages API: turns and tools into one request, the answer into
// a reply, a failure into a code.

#include "core/ai/ai_provider.h"

namespace tv::ai {

inline constexpr const char* ANTHROPIC_BASE_URL = "https://api.anthropic.com";
inline constexpr const char* ANTHROPIC_PATH = "/v1/messages";
inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";
inline constexpr int ANTHROPIC_MAX_TOKENS = 16000;

class AnthropicProvider : public DialectProvider {
  public:
    AnthropicProvider(std::string_view api_key, std::string_view model, double timeout,
                      std::string base_url = {});
};

}  // namespace tv::ai
