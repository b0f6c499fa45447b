// The checks the three verifiers share, and the carry-checked totals that
// encryption uses too.

#include "vault_verify_checks.h"

#include "secret_cleanup.h"
#include "vault_crypto.h"

#include <QFile>
#include <QJsonDocument>

#include <fcntl.h>

namespace jf::verification {

std::uint64_t add_or_fail(std::uint64_t total, std::uint64_t value, const QString& message) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(total, value, &sum)) {
        fail(ErrorCategory::PackageStructureInvalid, message);
    }
    return sum;
}

QString checked_parent_uuid(const QString& object_uuid, const QJsonObject& metadata) {
    (void)uuid_bytes(object_uuid);
    (void)uuid_bytes(metadata.value(QStringLiteral("vault_uuid")).toString());
    const QString parent_uuid = metadata.value(QStringLiteral("parent_object_uuid")).toString();
    if (!parent_uuid.isEmpty()) {
        (void)uuid_bytes(parent_uuid);
    }
    return parent_uuid;
}

bool known_aad_algorithm(const QJsonObject& metadata) {
    const std::int64_t algorithm = integer(metadata, QStringLiteral("aad_algorithm"));
    return algorithm == 1 || algorithm == 2;
}

bool envelope_values_valid(const QJsonObject& metadata) {
    const QString object_kind = metadata.value(QStringLiteral("object_kind")).toString();
    return integer(metadata, QStringLiteral("generation")) != 0 &&
           integer(metadata, QStringLiteral("key_version")) != 0 &&
           integer(metadata, QStringLiteral("schema_version")) != 0 &&
           (object_kind == QLatin1String("file") || object_kind == QLatin1String("directory"));
}

bool intake_metadata_key_fits(const QJsonObject& metadata, const KeyFile& key) {
    return key.type == KeyType::VaultIntakeKey && !key.intake_private_key.isEmpty() &&
           static_cast<std::uint64_t>(integer(metadata, QStringLiteral("recipient_key_version"))) ==
               key.recipient_key_version &&
           integer(metadata, QStringLiteral("wrap_algorithm")) == 3;
}

QByteArray intake_metadata_key(const QJsonObject& metadata, const KeyFile& key) {
    const QByteArray sealed =
        b64url_decode(metadata.value(QStringLiteral("wrapped_key")).toString(), true, format::k_intake_sealed_bytes);
    return intake_unseal(key.intake_private_key, sealed);
}

QJsonObject open_protected_metadata(const Loaded& loaded, const PackageInfo& package, const QString& parent_uuid,
                                    const QJsonObject& metadata, const QByteArray& metadata_key,
                                    const QByteArray& nonce) {
    const QByteArray aad = metadata_aad(integer(metadata, QStringLiteral("aad_algorithm")), package.vault_uuid,
                                        package.object_uuid, parent_uuid,
                                        metadata.value(QStringLiteral("object_kind")).toString(),
                                        integer(metadata, QStringLiteral("generation")),
                                        integer(metadata, QStringLiteral("schema_version")));
    QByteArray plain_metadata =
        aes_gcm_open(metadata_key, nonce, aad,
                     {loaded.fixed.value(QStringLiteral("metadata/ciphertext.bin")),
                      loaded.fixed.value(QStringLiteral("metadata/tag.bin"))});
    ScopedByteArrayCleanse plain_metadata_cleanup(plain_metadata);
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(plain_metadata, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
    }
    return document.object();
}

int open_chunk(const QString& path) {
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

void decrypt_chunk(ChunkCipher& cipher, std::uint64_t index, QByteArray& buffer, std::size_t serialized,
                   Sha256& plaintext_hash, const PlaintextOutput* output) {
    const std::size_t plain_size = serialized - k_chunk_tag_bytes;
    cipher.open(index, buffer.data(), plain_size, buffer.constData() + plain_size);
    plaintext_hash.update(buffer.constData(), plain_size);
    write_plaintext_or_fail(output, buffer.constData(), plain_size);
    secure_cleanse_memory(buffer.data(), plain_size);
}

} // namespace jf::verification
