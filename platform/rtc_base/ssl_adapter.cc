/*
 * Initialises libcrypto with its error strings; OpenSSL reports success as 1.
 */
#include "rtc_base/ssl_adapter.h"

#include <openssl/crypto.h>

namespace rtc {

bool InitializeSSL() { return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1; }

}  // namespace rtc
