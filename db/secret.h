#pragma once
// A password is wiped from memory as soon as what holds it is done with it, so it does not linger in freed
// memory for a crash report or a later allocation to find.

#include <string.h>

#include <string>

namespace db {

// Overwrites every byte the string's buffer holds (its spare capacity too), then empties it.
inline void WipeSecret(std::string& secret) noexcept {
  secret.resize(secret.capacity());
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace db
