#pragma once

#include "core/crypto.h"
#include "core/keystore.h"

namespace tv::auth {

struct VaultOptions {
    // How long the first read of the store's key may take: an unlock prompt
    // may be open and waiting for the user.
    int store_wait_ms = 60000;
    // The wait also serves clicks and keys, so that the user can end it.
    bool user_input = false;
};

// What the start learnt on the way, for the screens to say.
struct VaultNotes {
    // What the credential store said when its key was read.
    keystore::ReadStatus store = keystore::ReadStatus::failed;
    QString store_error;  // English, for locked and failed
    // "vault.key" exists but could not be read; it was left as it is.
    bool key_file_unreadable = false;
};

struct OpenedVault {
    Vault vault;
    VaultNotes notes;
};

// The installation's vault. Its key lives in the credential store, or in
// "vault.key" where the store cannot take it. A store that fails, is locked or
// cannot say is not taken for one without a key: its entry is neither replaced
// nor written, and the run seals with the file's key. Once the store answers
// again, the file's key still opens what was sealed with it, until
// `retire_key_file` drops it. A key is sealed with only once it reads back from
// where it was written. Throws when the stored key is not a vault key, or when
// a new key has nowhere to go.
//
// The caller holds the application folder's instance lock: reading, deciding
// and writing the key must not interleave with another program's.
OpenedVault open_local_vault(const VaultOptions& options = {});
Vault get_or_create_local_vault(const VaultOptions& options = {});

// Deletes "vault.key" when it holds an older key of `vault`, which its caller
// has no token left under. The current key is in the store by then.
void retire_key_file(const Vault& vault);

}  // namespace tv::auth
