// Private keys for logging in to the user's server over SSH, checked before
// the tunnel settings keep one.
#pragma once

#include <string_view>

#include "base/error.h"

namespace deck::frp::deploy {

// "private key is encrypted, passphrase required", compared by identity.
const Error& ErrPrivateKeyEncrypted();

// Nothing when the key (OpenSSH or PEM form) can be read, with the passphrase
// when one is given; ErrPrivateKeyEncrypted for an encrypted key without
// passphrase; otherwise the parser's own failure.
Result<void> CheckPrivateKey(std::string_view key, std::string_view passphrase);

// Whether the key text is encrypted: a PKCS#8 "ENCRYPTED PRIVATE KEY", a PEM
// key with "Proc-Type: 4,ENCRYPTED", or an OpenSSH key with a cipher.
bool privateKeyEncrypted(std::string_view key);

}  // namespace deck::frp::deploy
