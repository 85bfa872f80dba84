/*
 * Wipes the password through db::WipeSecret when credentials are destroyed.
 */
#include "salvage/credentials.h"

#include "db/secret.h"

namespace salvage {

Credentials::~Credentials() { db::WipeSecret(password); }

}  // namespace salvage
