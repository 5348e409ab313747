#pragma once

// OpenAI's Responses API: turns and tools into one request, the answer into
// a reply, a failure into a code.

#include "core/ai/ai_provider.h"

namespace tv::ai {

inline constexpr const char* OPENAI_BASE_URL = "https://api.openai.com";
inline constexpr const char* OPENAI_PATH = "/v1/responses";
inline constexpr int OPENAI_MAX_OUTPUT_TOKENS = 16000;

class OpenAIProvider : public DialectProvider {
  public:
    OpenAIProvider(std::string_view api_key, std::string_view model, double timeout,
                   std::string base_url = {});
};

}  // namespace tv::ai
