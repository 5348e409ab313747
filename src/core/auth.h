#pragma once

#include "core/crypto.h"

namespace tv::auth {

// The installation's vault. Its key lives in the credential store, or in
// "vault.key" where the store cannot take it. Throws when the stored key is not
// a vault key or a new key file cannot be written.
Vault get_or_create_local_vault();

}  // namespace tv::auth
