#pragma once

// Looks for a secret in the process's own writable memory, for the tests that
// prove no copy of key material outlives its owner. The test never holds the
// secret in the clear either: a MaskedSecret keeps it XOR-masked, writes the
// clear bytes only into a caller's buffer that the caller wipes, and unmasks
// byte by byte while it compares.
#include "sanitizer.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <span>
#include <vector>

namespace jfv_test {

class MaskedSecret {
public:
    // Fresh random bytes from the kernel, so no other copy can exist.
    static MaskedSecret random(std::size_t size);

    std::size_t size() const { return masked_.size(); }
    // Canonical base64url text of these bytes, no padding.
    MaskedSecret base64url() const;
    // Standard base64 text of these bytes, padded with '=' to whole groups.
    MaskedSecret base64() const;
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

// Every place each of `secrets` sits in a writable private mapping of this
// process (heap, stacks, anonymous and data mappings), read through
// /proc/self/mem, as "region+offset" for the failure message: one list per
// secret, in their order, empty where it sits nowhere. The scan runs on a
// stack of its own, so the dead frames below the caller's, where the code
// under test ran, are searched too, but for the few bytes the switch to that
// stack takes. The scan looks before
// it allocates anything on the heap, since a block handed out could be a
// freed one that still holds a copy; so make every secret and the span before
// the code under test runs, and scan before anything else allocates.
std::vector<QStringList> find_in_writable_memory(std::span<const MaskedSecret* const> secrets);
QStringList find_in_writable_memory(const MaskedSecret& secret);

// Overwrites the buffer in a way the compiler keeps, then empties it.
void wipe(std::vector<char>& buffer);

} // namespace jfv_test

// A scanning test starts with this. Under AddressSanitizer a scan proves
// nothing: the sanitizer keeps freed memory and old stack frames out of reuse
// and lays frames out its own way, so the plain build is the one scanned.
#define JFV_SKIP_MEMORY_SCAN_UNDER_ASAN() JFV_SKIP_UNDER_ASAN("memory is scanned without sanitizers")
