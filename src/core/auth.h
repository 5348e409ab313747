#pragma once

#include "core/crypto.h"

namespace tv::auth {

struct VaultOptions {
    // How long the first read of the store's key may take: an unlock prompt
    // may be open and waiting for the user.
    int store_wait_ms = 60000;
};

// The installation's vault. Its key lives in the credential store, or in
// "vault.key" where the store cannot take it. A store that fails or is locked
// is not taken for one without a key: its entry is neither replaced nor
// written, and the run seals with the file's key. Once the store answers
// again, the file's key still opens what was sealed with it, until
// `retire_key_file` drops it. Throws when the stored key is not a vault key or
// a new key file cannot be written.
Vault get_or_create_local_vault(const VaultOptions& options = {});

// Deletes "vault.key" when it holds an older key of `vault`, which its caller
// has no token left under. The current key is in the store by then.
void retire_key_file(const Vault& vault);

}  // namespace tv::auth
