#pragma once
// The user name and password both connections log in with.

#include <string>

namespace salvage {

// Read from the program's settings (process/locations.h), never compiled in.
struct Credentials {
  std::string userName;
  std::string password;
  ~Credentials();  // wipes the password
};

}  // namespace salvage
