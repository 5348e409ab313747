#pragma once

// Secrets held as text are overwritten before their memory is given back.

#include <string.h>

#include <string>

namespace tv {

// Overwrites the text in memory before emptying it.
inline void wipe(std::string& secret) {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace tv
