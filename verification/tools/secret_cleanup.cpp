/*
 * Wipes secret bytes with OPENSSL_cleanse and counts each wipe that reaches it, so tests can check
 * that a path cleansed what it should. The counters and the plaintext write budget are
 * process-wide atomics; the budget starts at -1, which means unlimited. A test sets a budget, then
 * each plaintext_write_allowed call spends from it until a write larger than what remains is
 * refused.
 */
#include "secret_cleanup.h"

#include <openssl/crypto.h>

#include <atomic>

namespace jf::verification {
namespace {
std::atomic<std::uint64_t> cleanse_calls{0};
std::atomic<std::uint64_t> cleanse_bytes{0};
std::atomic<std::int64_t> plaintext_write_remaining{-1};
} // namespace

void secure_cleanse_memory(void* data, std::size_t size) noexcept {
    // Null or empty input is neither wiped nor counted.
    if (data == nullptr || size == 0) {
        return;
    }
    OPENSSL_cleanse(data, size);
    cleanse_calls.fetch_add(1);
    cleanse_bytes.fetch_add(size);
}

void secure_cleanse(QByteArray& bytes) noexcept {
    if (bytes.isEmpty()) {
        return;
    }
    // data() detaches shared or raw storage into a private copy of the same
    // size, so only this array's bytes are overwritten.
    char* data = bytes.data();
    secure_cleanse_memory(data, static_cast<std::size_t>(bytes.size()));
}

namespace secret_cleanup_test {

bool plaintext_write_allowed(std::size_t bytes) noexcept {
    const std::int64_t budget = plaintext_write_remaining.load();
    if (budget < 0) {
        return true;
    }
    const auto count = static_cast<std::int64_t>(bytes);
    // A size above the int64 range casts negative and is refused. With a budget of 10, a 4-byte
    // write leaves 6; a 7-byte write is then refused and the budget stays 6.
    if (count < 0 || count > budget) {
        return false;
    }
    plaintext_write_remaining.fetch_sub(count);
    return true;
}

void set_plaintext_write_budget(std::int64_t bytes) noexcept { plaintext_write_remaining.store(bytes); }

std::uint64_t cleanse_calls() noexcept { return jf::verification::cleanse_calls.load(); }

std::uint64_t cleanse_bytes() noexcept { return jf::verification::cleanse_bytes.load(); }

void reset_cleanse_counters() noexcept {
    jf::verification::cleanse_calls.store(0);
    jf::verification::cleanse_bytes.store(0);
}

} // namespace secret_cleanup_test
} // namespace jf::verification
