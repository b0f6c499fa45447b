// Feeds arbitrary bytes to the key-file loader as an owner-only file. Every
// input must either load or raise VerificationError; any other exception,
// crash, hang or leak is a finding.
#include "fuzz_scratch.h"
#include "vault_verification.h"
#include "verification_error_categories.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

using jf::verification::KeyType;
using jf::verification::VaultVerification;
using jf::verification::VerificationError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QByteArray path = jfv_fuzz::scratch_path("key.json");
    jfv_fuzz::write_private_file(path, data, size);
    try {
        const jf::verification::KeyFile key = VaultVerification::load_key_file(QFile::decodeName(path));
        // Later operations branch on the type; an out-of-range value must not load.
        if (static_cast<std::uint32_t>(key.type) > static_cast<std::uint32_t>(KeyType::VaultContentVerificationKey)) {
            std::abort();
        }
    } catch (const VerificationError&) {
    } catch (const std::exception& error) {
        std::fprintf(stderr, "escaped: %s\n", error.what());
        std::abort();
    }
    return 0;
}
