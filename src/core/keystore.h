#pragma once

// The operating system's credential store, by entry name under one service.
// The first failed read or write marks the store unavailable for the rest of
// the run. Every call is bounded in time: a store that does not answer counts
// as failed rather than freezing the caller.

#include <QString>
#include <optional>

namespace tv::keystore {

inline constexpr const char* SERVICE = "Tervana";
inline constexpr const char* KEY_VAULT = "vault-key";

// How long one read, write or delete may take before it counts as failed.
inline constexpr int CALL_TIMEOUT_MS = 5000;

bool available();
// Short English reason, empty while the store works.
QString unavailable_reason();

// The stored text; nothing when the entry is absent or the store unavailable.
std::optional<QString> get_secret(const QString& name);
// True when the store took the value. Nothing is written anywhere else.
bool set_secret(const QString& name, const QString& value);
// Removes the entry; a missing entry or a failure is ignored.
void delete_secret(const QString& name);

}  // namespace tv::keystore
