#pragma once

// The operating system's credential store, by entry name under one service.
// The first failed read or write, or a read that finds the store locked, marks
// the store unavailable for the rest of the run. Every call is bounded in time: a store that does
// not answer counts as failed rather than freezing the caller.

#include <QString>
#include <optional>

namespace tv::keystore {

inline constexpr const char* SERVICE = "Tervana";
inline constexpr const char* KEY_VAULT = "vault-key";

// How long one read, write or delete may take before it counts as failed.
inline constexpr int CALL_TIMEOUT_MS = 5000;

enum class ReadStatus {
    found,
    absent,  // the store answered and holds no such entry
    locked,  // the store's collection is locked: its entries cannot be told apart
    failed,  // an error, or no answer in time
};

struct ReadResult {
    ReadStatus status = ReadStatus::failed;
    QString text;
    QString error;  // short English reason, for locked and failed
};

bool available();
// Short English reason, empty while the store works.
QString unavailable_reason();

// The stored text; nothing when the entry is absent or the store unavailable.
std::optional<QString> get_secret(const QString& name);
// A read that tells an absent entry from a store that could not say; waits up to
// `timeout_ms` (an unlock prompt may be open). Locked or failed marks the store
// unavailable for the run; an unavailable store gives failed at once.
ReadResult read_secret(const QString& name, int timeout_ms = CALL_TIMEOUT_MS);
// True when the store took the value. Nothing is written anywhere else.
bool set_secret(const QString& name, const QString& value);
// Removes the entry; a missing entry or a failure is ignored.
void delete_secret(const QString& name);

// Forgets what this run learnt of the store, as a new run would start; for tests.
void reset_for_new_run();

}  // namespace tv::keystore
