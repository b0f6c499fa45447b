/*
 * Tests the secret-wiping helpers through their test hooks. The call and byte counters rise only
 * on real wipes. Shared and raw-data byte arrays are detached before they are wiped, and the scope
 * guard wipes on exit unless released. The plaintext write budget is used up call by call.
 */
#include "secret_cleanup.h"

#include <gtest/gtest.h>

#include <limits>

namespace jv = jf::verification;
namespace hooks = jf::verification::secret_cleanup_test;

namespace {

TEST(SecretCleanup, CountsOnlyRealWipes) {
    hooks::reset_cleanse_counters();
    // A null pointer, a zero length and an empty array must all be skipped without moving either
    // counter.
    jv::secure_cleanse_memory(nullptr, 32);
    char byte = 1;
    jv::secure_cleanse_memory(&byte, 0);
    QByteArray empty;
    jv::secure_cleanse(empty);
    EXPECT_EQ(hooks::cleanse_calls(), 0u);
    EXPECT_EQ(hooks::cleanse_bytes(), 0u);

    std::array<unsigned char, 32> key;
    key.fill(0xAB);
    jv::secure_cleanse(key);
    EXPECT_EQ(hooks::cleanse_calls(), 1u);
    EXPECT_EQ(hooks::cleanse_bytes(), 32u);
    for (unsigned char b : key) {
        EXPECT_EQ(b, 0);
    }
}

TEST(SecretCleanup, SharedStorageIsDetachedBeforeWiping) {
    QByteArray original(16, 'k');
    QByteArray shared = original; // implicit sharing
    jv::secure_cleanse(shared);
    // The wipe detaches first, so the other holder of the shared buffer keeps its 16 'k' bytes.
    EXPECT_EQ(original, QByteArray(16, 'k'));
    EXPECT_EQ(shared, QByteArray(16, '\0'));

    QByteArray raw = QByteArray::fromRawData("static", 6);
    jv::secure_cleanse(raw);
    EXPECT_EQ(raw, QByteArray(6, '\0'));
}

TEST(SecretCleanup, ScopeGuardWipesUnlessReleased) {
    QByteArray secret(8, 's');
    { jv::ScopedByteArrayCleanse guard(secret); }
    EXPECT_EQ(secret, QByteArray(8, '\0'));
    QByteArray kept(8, 's');
    {
        jv::ScopedByteArrayCleanse guard(kept);
        guard.release();
    }
    EXPECT_EQ(kept, QByteArray(8, 's'));
}

TEST(SecretCleanup, PlaintextWriteBudget) {
    EXPECT_TRUE(hooks::plaintext_write_allowed(0));
    EXPECT_TRUE(hooks::plaintext_write_allowed(std::numeric_limits<std::size_t>::max()));
    hooks::set_plaintext_write_budget(10);
    EXPECT_TRUE(hooks::plaintext_write_allowed(4));
    // 4 then 6 use up the budget of 10 exactly, so one more byte is refused while a zero-byte
    // write still passes.
    EXPECT_TRUE(hooks::plaintext_write_allowed(6));
    EXPECT_FALSE(hooks::plaintext_write_allowed(1));
    EXPECT_TRUE(hooks::plaintext_write_allowed(0));
    hooks::set_plaintext_write_budget(-1);
}

} // namespace
