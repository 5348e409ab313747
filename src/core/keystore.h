#pragma once

// The operating system's credential store, by entry name under one service.
// The first failed read or write, or a read that finds the store locked, marks
// the store unavailable for the rest of the run. Every call is bounded in time: a store that does
// not answer counts as failed rather than freezing the caller.

#include <QString>
#include <functional>
#include <optional>

class QObject;

namespace tv::keystore {

inline constexpr const char* SERVICE = "Tervana";
inline constexpr const char* KEY_VAULT = "vault-key";

// How long one read, write or delete may take before it counts as failed.
inline constexpr int CALL_TIMEOUT_MS = 5000;
// How long the question whether an entry is locked may take.
inline constexpr int LOCK_QUERY_TIMEOUT_MS = 2000;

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
// `timeout_ms` (an unlock prompt may be open). "Absent" is given only when the
// service's search also finds no such entry anywhere; when it cannot say, the
// read gives failed without marking the store. Locked or a failed call marks
// the store unavailable for the run; an unavailable store gives failed at once.
// With `user_input` the wait also serves clicks and keys (the start-up notice's
// button).
ReadResult read_secret(const QString& name, int timeout_ms = CALL_TIMEOUT_MS,
                       bool user_input = false);
// True when the store took the value. Nothing is written anywhere else.
bool set_secret(const QString& name, const QString& value);
// Removes the entry; a missing entry or a failure is ignored.
void delete_secret(const QString& name);

// What the Secret Service's own search says of an entry, across every
// collection: an alias says nothing of where the entry is.
enum class EntryState {
    none,      // the service answered and holds no such entry
    unlocked,  // found in an unlocked collection
    locked,    // found, but only in a locked collection
    unknown,   // no service, an error or no answer in time
};
EntryState entry_state(const QString& name, int timeout_ms = LOCK_QUERY_TIMEOUT_MS);
// The same question without blocking: `done` runs on the caller's thread
// within `timeout_ms`, unless `context` is gone by then.
void query_entry_state(const QString& name, QObject* context, std::function<void(EntryState)> done,
                       int timeout_ms = LOCK_QUERY_TIMEOUT_MS);

// Ends the wait of a read now in progress, as its time-out would: the read
// gives failed and the store counts as unavailable for the run. For the user
// who goes on without the store.
void cancel_wait();

// Forgets what this run learnt of the store, as a new run would start; for tests.
void reset_for_new_run();

}  // namespace tv::keystore
