#pragma once

// How every library here owns an OpenSSL object: std::unique_ptr<T, OpenSslFree>.
// A deleter type, not a function pointer, keeps an owner one pointer wide and
// default-constructible, and a type without an overload below does not compile
// rather than being freed the wrong way. It lives with the ML-KEM module, which
// cannot depend on the engine, so that the engine and the tests share it.

#include <openssl/evp.h>

#include <memory>

namespace jorvel::vault {

struct OpenSslFree {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

} // namespace jorvel::vault
