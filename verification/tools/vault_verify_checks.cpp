// The checks the three verifiers share, and the carry-checked totals that
// encryption uses too.

#include "vault_verify_checks.h"

#include "secret_cleanup.h"
#include "vault_crypto.h"

#include <QFile>
#include <QJsonDocument>

#include <optional>
#include <utility>

#include <fcntl.h>

namespace jf::verification {

// Adds with a built-in that reports unsigned wrap-around, so a total never silently wraps: total
// 2^64-1 plus value 1 would wrap to 0, and instead raises PackageStructureInvalid with the
// caller's message.
std::uint64_t add_or_fail(std::uint64_t total, std::uint64_t value, const QString& message) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(total, value, &sum)) {
        fail(ErrorCategory::PackageStructureInvalid, message);
    }
    return sum;
}

// Each uuid_bytes result is discarded; the call is made only for its check of canonical form. An
// empty parent is skipped and comes back empty.
QString checked_parent_uuid(const QString& object_uuid, const Manifest::Metadata& metadata) {
    (void)uuid_bytes(object_uuid);
    (void)uuid_bytes(metadata.vault_uuid);
    const QString& parent_uuid = metadata.parent_object_uuid;
    if (!parent_uuid.isEmpty()) {
        (void)uuid_bytes(parent_uuid);
    }
    return parent_uuid;
}

bool known_aad_algorithm(const Manifest::Metadata& metadata) {
    return metadata.aad_algorithm == format::k_metadata_aad_v1 || metadata.aad_algorithm == format::k_metadata_aad_v2;
}

bool envelope_values_valid(const Manifest::Metadata& metadata) {
    return metadata.generation != 0 && metadata.key_version != 0 && metadata.schema_version != 0 &&
           (metadata.object_kind == latin1(format::k_object_kind_file) ||
            metadata.object_kind == latin1(format::k_object_kind_directory));
}

// The private key is tested for emptiness because a key file may carry only the public half, which
// cannot unseal; the other tests tie the key to this envelope's recipient key version and wrap
// algorithm.
bool intake_metadata_key_fits(const Manifest::Metadata& metadata, const KeyFile& key) {
    return key.type == KeyType::VaultIntakeKey && !key.intake_private_key.isEmpty() &&
           metadata.recipient_key_version == key.recipient_key_version &&
           metadata.wrap_algorithm == format::k_intake_metadata_wrap_algorithm;
}

QByteArray intake_metadata_key(const Manifest::Metadata& metadata, const KeyFile& key) {
    // The sealed metadata key is decoded as canonical base64url with the intake sealed length
    // required, then unsealed with the key file's private key.
    const QByteArray sealed = b64url_decode(metadata.wrapped_key, true, format::k_intake_sealed_bytes);
    return intake_unseal(key.intake_private_key, sealed);
}

ProtectedMetadata open_protected_metadata(const Loaded& loaded, const PackageInfo& package, const QString& parent_uuid,
                                          const Manifest::Metadata& metadata, const QByteArray& metadata_key,
                                          const QByteArray& nonce) {
    // Every value is at most 2^53-1, so it keeps its value as a signed integer.
    const QByteArray aad = metadata_aad(static_cast<std::int64_t>(metadata.aad_algorithm), package.vault_uuid,
                                        package.object_uuid, parent_uuid, metadata.object_kind,
                                        static_cast<std::int64_t>(metadata.generation),
                                        static_cast<std::int64_t>(metadata.schema_version));
    // The AAD binds the UUIDs, object kind, generation and schema version, so an envelope moved to
    // another package or with edited envelope values fails the tag check here.
    QByteArray plain_metadata = aes_gcm_open(metadata_key, nonce, aad,
                                             {loaded.fixed.value(text_of(format::k_metadata_ciphertext_entry)),
                                              loaded.fixed.value(text_of(format::k_metadata_tag_entry))});
    // Declared straight after decryption so that the plaintext is wiped on return and also when a
    // later fail() leaves the function.
    ScopedByteArrayCleanse plain_metadata_cleanup(plain_metadata);
    // The strict reader handles the form encryption writes; Qt is only a fallback for any other
    // form.
    if (std::optional<ProtectedMetadata> strict = read_protected_metadata(plain_metadata)) {
        return std::move(*strict);
    }
    // Any other form: Qt's document and the texts it hands out are freed
    // without being wiped, so the metadata's text (its name among it) may be
    // left in freed memory.
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(plain_metadata, &parse_error);
    // A plaintext that does not parse as a JSON object is reported as an authentication failure.
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
    }
    return protected_metadata_of(document.object());
}

int open_chunk(const Loaded& loaded, std::size_t index) {
    // Opened relative to the workspace descriptor; O_NOFOLLOW fails on a symbolic link, and at()
    // checks the index against the chunk list.
    return ::openat(loaded.workspace->descriptor(), loaded.chunks.at(static_cast<qsizetype>(index)).constData(),
                    O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

void decrypt_chunk(ChunkCipher& cipher, std::uint64_t index, QByteArray& buffer, std::size_t serialized,
                   Sha256& plaintext_hash, const OutputDescriptor* output) {
    // The caller must pass at least the tag's length; the tag sits in the last k_aead_tag_bytes of
    // the buffer and everything before it is ciphertext.
    const std::size_t plain_size = serialized - format::k_aead_tag_bytes;
    cipher.open(index, buffer.data(), plain_size, buffer.constData() + plain_size);
    plaintext_hash.update(buffer.constData(), plain_size);
    write_plaintext_or_fail(output, buffer.constData(), plain_size);
    // Only the plaintext part is wiped; the buffer is reused for the next chunk.
    secure_cleanse_memory(buffer.data(), plain_size);
}

} // namespace jf::verification
