#pragma once

#include <QByteArray>

#include <array>
#include <cstddef>
#include <cstdint>

namespace jf::verification {

// Overwrites memory in a way the optimiser cannot drop. Every wipe of key
// material, derived keys and plaintext goes through here.
void secure_cleanse_memory(void* data, std::size_t size) noexcept;

// Wipes the array's own bytes in place; storage shared with another holder is
// detached first so the other holder keeps its bytes.
void secure_cleanse(QByteArray& bytes) noexcept;

template <typename T, std::size_t N>
void secure_cleanse(std::array<T, N>& bytes) noexcept {
    secure_cleanse_memory(bytes.data(), sizeof(T) * N);
}

class ScopedByteArrayCleanse {
public:
    explicit ScopedByteArrayCleanse(QByteArray& value) noexcept : value_(&value) {}
    ~ScopedByteArrayCleanse() {
        if (value_ != nullptr) {
            secure_cleanse(*value_);
        }
    }
    ScopedByteArrayCleanse(const ScopedByteArrayCleanse&) = delete;
    ScopedByteArrayCleanse& operator=(const ScopedByteArrayCleanse&) = delete;

    void release() noexcept { value_ = nullptr; }

private:
    QByteArray* value_;
};

// Test hooks. The delivered system never sets the budget, so every plaintext
// write is allowed; tests use it to make a write fail part-way.
namespace secret_cleanup_test {
bool plaintext_write_allowed(std::size_t bytes) noexcept;
void set_plaintext_write_budget(std::int64_t bytes) noexcept;
std::uint64_t cleanse_calls() noexcept;
std::uint64_t cleanse_bytes() noexcept;
void reset_cleanse_counters() noexcept;
} // namespace secret_cleanup_test

} // namespace jf::verification
