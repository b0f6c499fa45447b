// AES-GCM and SHA-256 contexts that cannot be allocated. OpenSSL takes its allocator only
// before its first allocation, so this test has a process of its own and sets
// one before main: it refuses the one allocation a test arms it for.

#include "vault_crypto.h"

#include "crypto_test_support.h"
#include "vault_internal.h"

#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace jv = jf::verification;
using jv::ErrorCategory;
using namespace crypto_test;

namespace {

std::atomic<bool> refuse_next{false};

void* allocate(std::size_t size, const char*, int) {
    if (refuse_next.exchange(false)) {
        return nullptr;
    }
    return std::malloc(size);
}

void* reallocate(void* data, std::size_t size, const char*, int) { return std::realloc(data, size); }

void release(void* data, const char*, int) { std::free(data); }

const bool allocator_set = CRYPTO_set_mem_functions(&allocate, &reallocate, &release) == 1;

// Runs `call` with OpenSSL's next allocation refused.
Outcome without_one_allocation(const std::function<QByteArray()>& call) {
    refuse_next = true;
    Outcome outcome = run(call);
    const bool untouched = refuse_next.exchange(false);
    EXPECT_FALSE(untouched) << "no OpenSSL allocation was made";
    return outcome;
}

TEST(AesGcmAllocation, AContextThatCannotBeAllocatedIsAnIoFailure) {
    ASSERT_TRUE(allocator_set);
    const QByteArray key(32, 'k'), nonce(12, 'n'), object(16, 'o');
    // Settled first, so the refused allocation is the context's own.
    const jv::AesGcmSealed sealed = jv::aes_gcm_seal(key, nonce, {}, QByteArray("plain"));
    jv::ChunkCipher warm(key, object);

    const struct {
        const char* name;
        std::function<QByteArray()> call;
    } cases[] = {
        {"seal", [&] { return jv::aes_gcm_seal(key, nonce, {}, QByteArray("plain")).ciphertext; }},
        {"open", [&] { return jv::aes_gcm_open(key, nonce, {}, sealed); }},
        {"chunk cipher",
         [&] {
             jv::ChunkCipher cipher(key, object);
             return QByteArray();
         }},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(
            fails_with(without_one_allocation(c.call), ErrorCategory::IoFailed, "Could not allocate AES-GCM context."))
            << c.name;
        // Nothing was left half-made: the next call works.
        EXPECT_TRUE(run(c.call).ok) << c.name;
    }
}

TEST(Sha256Allocation, AContextThatCannotBeAllocatedIsAnIoFailure) {
    ASSERT_TRUE(allocator_set);
    const auto digest = [] {
        jv::Sha256 hash;
        hash.update(QByteArray("abc"));
        return hash.finish();
    };
    // Settled first, so the refused allocation is the context's own.
    ASSERT_TRUE(run(digest).ok);

    EXPECT_TRUE(fails_with(without_one_allocation(digest), ErrorCategory::IoFailed, "SHA-256 initialisation failed."));
    const Outcome again = run(digest);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(to_hex(again.value), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

} // namespace
