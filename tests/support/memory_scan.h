#pragma once

// Looks for a secret in the process's own writable memory, for the tests that
// prove no copy of key material outlives its owner. The test never holds the
// secret in the clear either: a MaskedSecret keeps it XOR-masked, writes the
// clear bytes only into a caller's buffer that the caller wipes, and unmasks
// byte by byte while it compares.
#include <QString>
#include <QStringList>

#include <cstddef>
#include <vector>

namespace jfv_test {

class MaskedSecret {
public:
    // Fresh random bytes from the kernel, so no other copy can exist.
    static MaskedSecret random(std::size_t size);

    std::size_t size() const { return masked_.size(); }
    // Canonical base64url text of these bytes, no padding.
    MaskedSecret base64url() const;
    // These bytes as Latin-1 text in UTF-16, as a QString holds them.
    MaskedSecret utf16() const;

    // Appends the clear bytes to `out`, which the caller reserved beforehand
    // (so it never reallocates) and wipes.
    void append_clear_to(std::vector<char>& out) const;
    // Whether the clear bytes start at `data`.
    bool matches(const unsigned char* data) const;
    unsigned char first_clear_byte() const;

private:
    static constexpr unsigned char k_mask = 0xA5;
    std::vector<unsigned char> masked_;
};

// Every place the secret sits in a writable private mapping of this process
// (heap, stacks, anonymous and data mappings), read through /proc/self/mem,
// as "region+offset" for the failure message; empty when there is none.
QStringList find_in_writable_memory(const MaskedSecret& secret);

// Overwrites the buffer in a way the compiler keeps, then empties it.
void wipe(std::vector<char>& buffer);

} // namespace jfv_test
