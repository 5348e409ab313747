#pragma once

// Google's Gemini Interactions API: turns and tools into one request of
// steps, never stored by the provider; the answer into a reply, a failure into
// a code. No repeat of failed requests.

#include "core/ai/ai_provider.h"

namespace tv::ai {

inline constexpr const char* GEMINI_BASE_URL = "https://generativelanguage.googleapis.com";
inline constexpr const char* GEMINI_PATH = "/v1beta/interactions";
// Selects the "steps" schema of the answers.
inline constexpr const char* GEMINI_API_REVISION = "2026-05-20";

class GeminiProvider : public DialectProvider {
  public:
    GeminiProvider(std::string_view api_key, std::string_view model, double timeout,
                   std::string base_url = {});
};

}  // namespace tv::ai
