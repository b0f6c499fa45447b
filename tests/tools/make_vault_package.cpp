// Makes a format 1 vault package and its key file from a plaintext file of
// any size, streaming chunk by chunk (memory stays near two chunks). Keys,
// nonces and UUIDs are fresh random values, so the key file is the only way
// to open the package.
//
//   make_vault_package PLAINTEXT PACKAGE KEY_FILE KEY_TYPE [CHUNK_SIZE]
//
// KEY_TYPE is direct-content-key, root-key, scope-key, public-share-key or
// vault-intake-key; CHUNK_SIZE is 33554432 (default) or 1024. Both outputs are
// written with mode 0600. Prints the plaintext SHA-256 and the chunk count.

#include "vault_internal.h"
#include "vault_package_builder.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <exception>
#include <map>
#include <string>

namespace {

int usage() {
    std::fputs("Usage: make_vault_package PLAINTEXT PACKAGE KEY_FILE KEY_TYPE [CHUNK_SIZE]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        return usage();
    }
    using jf::verification::KeyType;
    const std::map<std::string, KeyType> types = {
        {"direct-content-key", KeyType::DirectContentKey},
        {"root-key", KeyType::RootKey},
        {"scope-key", KeyType::ScopeKey},
        {"public-share-key", KeyType::PublicShareKey},
        {"vault-intake-key", KeyType::VaultIntakeKey},
    };
    const auto type = types.find(argv[4]);
    const std::string chunk_size = argc == 6 ? argv[5] : "33554432";
    if (type == types.end() || (chunk_size != "33554432" && chunk_size != "1024")) {
        return usage();
    }
    try {
        namespace engine = jf::verification;
        jfv_test::VaultPackageSpec spec;
        spec.key_type = type->second;
        spec.chunk_plaintext_size = std::stoull(chunk_size);
        spec.display_name = QString::fromLocal8Bit(argv[1]).section(QLatin1Char('/'), -1);
        spec.object_uuid = engine::random_uuid();
        spec.vault_uuid = engine::random_uuid();
        spec.key = engine::random_bytes(32);
        spec.content_key = engine::random_bytes(32);
        spec.metadata_nonce = engine::random_bytes(12);
        spec.wrap_nonce = engine::random_bytes(24);
        spec.intake_seed = engine::random_bytes(64);
        // Derived as encryption derives it, except that a Vault Intake
        // metadata key is random and sealed.
        if (spec.key_type == KeyType::VaultIntakeKey) {
            spec.metadata_key = engine::random_bytes(32);
        }
        spec.deterministic_key_fields = false;

        const jfv_test::StreamedPackage made = jfv_test::write_streamed_package(
            spec, jfv_test::file_plaintext(QString::fromLocal8Bit(argv[1])), QString::fromLocal8Bit(argv[2]));
        jfv_test::write_key_file(QString::fromLocal8Bit(argv[3]), made.key_file);
        std::printf("plaintext_sha256 %s chunk_count %llu\n", made.plaintext_sha256.toLatin1().constData(),
                    static_cast<unsigned long long>(made.chunk_count));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_vault_package: %s\n", error.what());
        return 1;
    }
}
