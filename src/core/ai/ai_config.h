#pragma once

// Every setting of the AI features. Keys go only to the credential store
// ("ai-key-<provider>"); the rest to "settings.json". No cache: each getter
// reads the file again, so a change on the settings page reaches the next
// request without notice. Interface thread only, except rate_limit().

#include <optional>
#include <string>

namespace tv::ai::config {

inline constexpr int DEFAULT_TOOL_BUDGET = 40;
inline constexpr int MIN_TOOL_BUDGET = 5;
inline constexpr int MAX_TOOL_BUDGET = 200;
inline constexpr int DEFAULT_RATE_LIMIT = 15;
inline constexpr int MIN_RATE_LIMIT = 1;
inline constexpr int MAX_RATE_LIMIT = 1000;
inline constexpr int PROBE_NOTE_LIMIT = 200;

inline constexpr const char* KEY_PROVIDER = "ai_provider";
inline constexpr const char* KEY_MODELS = "ai_models";
inline constexpr const char* KEY_CONSENT = "ai_consent";
inline constexpr const char* KEY_PROBE = "ai_agentic_probe";
inline constexpr const char* KEY_TOOL_BUDGET = "ai_tool_budget";
inline constexpr const char* KEY_RATE_LIMIT = "ai_rate_limit";
inline constexpr const char* KEY_COMMANDS = "ai_commands_enabled";

// "ai-key-" and the provider key.
std::string key_entry(const std::string& provider);

bool keys_available();
std::string get_key(const std::string& provider);
// A blank value deletes the entry and gives true; else whether the store took it.
bool set_key(const std::string& provider, const std::string& value);
bool has_key(const std::string& provider);
std::string masked_key(const std::string& provider);
// The mask of a key itself: eight bullets and the last four characters.
std::string mask(const std::string& key);

std::string active_provider();
void set_active_provider(const std::string& provider);
// Empty provider: the selected one.
std::string active_model(const std::string& provider = {});
void set_active_model(const std::string& provider, const std::string& model);

bool consent_given(const std::string& provider);
void remember_consent(const std::string& provider, bool permanent);
void forget_consent(const std::string& provider);

struct ProbeRecord {
    bool ok = false;
    long long at = 0;
    std::string note;
};
std::optional<ProbeRecord> agentic_probe(const std::string& provider, const std::string& model);
void set_agentic_probe(const std::string& provider, const std::string& model, bool ok,
                       const std::string& note = {});

int tool_budget();
void set_tool_budget(int value);
int rate_limit();
void set_rate_limit(int value);
bool commands_enabled();
void set_commands_enabled(bool on);

// Forgets the run-only consents, as a new run would; for tests.
void _forget_run_consents();

}  // namespace tv::ai::config
