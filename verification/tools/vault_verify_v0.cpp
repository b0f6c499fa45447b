// Legacy format 0 verification, only ever run on explicit request: no
// manifest tag and no chunk-count formula, so each chunk is checked in its
// turn as it is decrypted and the totals only once all of them have been.

#include "secret_cleanup.h"
#include "vault_crypto.h"
#include "vault_file_key.h"
#include "vault_format_v1_constants.h"
#include "vault_internal.h"
#include "interruption.h"
#include "vault_verify_checks.h"

#include <algorithm>

#include <sys/stat.h>

namespace jf::verification {

namespace {

// Presence alone of any of these fails a legacy package.
constexpr ProtectedMetadata::Member ProtectedMetadata::*v1_commitment_fields[] = {
    &ProtectedMetadata::format_id,          &ProtectedMetadata::format_version,
    &ProtectedMetadata::chunk_nonce_scheme, &ProtectedMetadata::manifest_auth_algorithm,
    &ProtectedMetadata::manifest_auth_tag,  &ProtectedMetadata::legacy_file_base_nonce,
};

// The legacy metadata key: a key that does not fit the source is simply not
// the right key.
QByteArray legacy_metadata_key_for(const Manifest::Metadata& metadata, const KeyFile& key, const QByteArray& file_key) {
    const QString& source = metadata.key_source;
    const QByteArray label = format_label(format::k_metadata_key_label);
    if (source == latin1(format::k_direct_content_key)) {
        if (key.type != KeyType::DirectContentKey) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        return hkdf32(file_key, label);
    }
    if (source == latin1(format::k_root_or_scope_key_source)) {
        if (key.type == KeyType::DirectContentKey || key.type == KeyType::VaultIntakeKey) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        return hkdf32(key.key, label);
    }
    if (source == latin1(format::k_vault_intake_source)) {
        if (!intake_metadata_key_fits(metadata, key)) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        return intake_metadata_key(metadata, key);
    }
    fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported legacy metadata key source."));
}

// The record of a legacy package: format 0, and no manifest tag
// authenticates its structure.
PackageInfo legacy_v0_info(const Manifest& manifest) {
    PackageInfo package = info(manifest);
    package.format_version = format::k_legacy_v0_format_version;
    package.structural_manifest_authenticated = false;
    return package;
}

// The manifest values format 0 supports, tested in their order.
void check_v0_manifest_values(const Manifest& manifest) {
    const std::uint64_t cps = manifest.chunk_plaintext_size;
    if (manifest.package_version != format::k_package_version || manifest.package_id != latin1(format::k_package_id) ||
        manifest.format_id != latin1(format::k_format_id) ||
        manifest.content_encryption_algorithm != latin1(format::k_content_encryption_algorithm) ||
        (cps != format::k_chunk_plaintext_bytes && cps != format::k_legacy_v0_large_chunk_plaintext_bytes)) {
        fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported legacy V0 package format."));
    }
}

// The legacy protected metadata: the envelope values are judged first, and
// format 0 decodes the nonce only after them.
ProtectedMetadata open_legacy_metadata(const Loaded& loaded, const PackageInfo& package, const QString& parent_uuid,
                                       const Manifest::Metadata& metadata, const QByteArray& metadata_key) {
    if (!known_aad_algorithm(metadata) || !envelope_values_valid(metadata)) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Legacy metadata envelope is invalid."));
    }
    const QByteArray metadata_nonce = b64url_decode(metadata.nonce, true, format::k_aes_gcm_nonce_bytes);
    return open_protected_metadata(loaded, package, parent_uuid, metadata, metadata_key, metadata_nonce);
}

// What the legacy metadata may and must say: no format 1 commitment, the
// object unless layout 1 leaves it out, and the envelope's schema version
// when it states one.
void check_legacy_protected_metadata(const ProtectedMetadata& plain, const PackageInfo& package,
                                     const Manifest::Metadata& metadata) {
    for (const auto field : v1_commitment_fields) {
        if ((plain.*field).present()) {
            fail(ErrorCategory::PackageStructureInvalid,
                 QStringLiteral("Legacy metadata contains a V1 commitment field."));
        }
    }
    const QString& bound_object_uuid = plain.object_uuid.text;
    // Only AAD algorithm 2 binds the object, so only algorithm 1 may leave it out.
    if (bound_object_uuid.isEmpty() ? metadata.aad_algorithm != format::k_metadata_aad_v1
                                    : bound_object_uuid != package.object_uuid) {
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
    }
    if (plain.metadata_schema_version.present() &&
        static_cast<std::uint64_t>(plain.metadata_schema_version.integer()) != metadata.schema_version) {
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
    }
}

// The legacy twin of validate_v1_content: every chunk sized, decrypted and
// handed on in its turn, then the totals.
PackageInfo validate_v0_content(const Loaded& loaded, const QByteArray& file_key, const OutputDescriptor* output) {
    PackageInfo package = legacy_v0_info(loaded.manifest);
    const std::uint64_t cps = loaded.manifest.chunk_plaintext_size;
    const QByteArray object = uuid_bytes(package.object_uuid);

    ChunkCipher cipher(file_key, object);
    Sha256 plaintext_hash;
    QByteArray buffer;
    ScopedByteArrayCleanse buffer_cleanup(buffer);
    std::uint64_t seen_plain = 0;
    std::uint64_t seen_cipher = 0;
    const auto count = static_cast<std::size_t>(loaded.chunks.size());
    for (std::size_t i = 0; i < count; ++i) {
        fail_if_interrupted();
        const Descriptor file(open_chunk(loaded, i));
        struct stat status {};
        if (file.get() < 0 || ::fstat(file.get(), &status) != 0) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not read encrypted chunk."));
        }
        // Never more than one chunk and its tag, plus one byte that shows an
        // oversized file.
        const std::uint64_t capacity =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), cps + format::k_aead_tag_bytes) + 1;
        if (static_cast<std::uint64_t>(buffer.size()) < capacity) {
            secure_cleanse(buffer);
            buffer = QByteArray(static_cast<qsizetype>(capacity), Qt::Uninitialized);
        }
        const std::int64_t read = read_fully(file.get(), buffer.data(), static_cast<std::size_t>(capacity));
        if (read < 0) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not read encrypted chunk."));
        }
        const auto size = static_cast<std::uint64_t>(read);
        if (size < format::k_aead_tag_bytes || size > cps + format::k_aead_tag_bytes) {
            fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Legacy V0 chunk size is invalid."));
        }
        if (i + 1 < count && size != cps + format::k_aead_tag_bytes) {
            fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Legacy V0 intermediate chunk is incomplete."));
        }
        seen_plain =
            add_or_fail(seen_plain, size - format::k_aead_tag_bytes, QStringLiteral("Plaintext total overflows."));
        seen_cipher = add_or_fail(seen_cipher, size, QStringLiteral("Ciphertext total overflows."));
        decrypt_chunk(cipher, i, buffer, static_cast<std::size_t>(size), plaintext_hash, output);
    }
    if (seen_plain != package.total_plaintext_size || seen_cipher != package.total_ciphertext_size) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Legacy V0 totals are inconsistent."));
    }
    package.plaintext_sha256 = plaintext_hash.finish_hex();
    return package;
}

} // namespace

PackageInfo validate_v0_and_decrypt(const Loaded& loaded, const KeyFile& key, const OutputDescriptor* output) {
    const Manifest& manifest = loaded.manifest;
    const PackageInfo package = legacy_v0_info(manifest);
    const Manifest::Metadata& metadata = manifest.metadata;

    check_v0_manifest_values(manifest);
    const QString parent_uuid = checked_parent_uuid(package.object_uuid, metadata);

    QByteArray file_key = resolve_file_key(manifest, loaded.fixed, key);
    ScopedByteArrayCleanse file_key_cleanup(file_key);
    QByteArray metadata_key = legacy_metadata_key_for(metadata, key, file_key);
    ScopedByteArrayCleanse metadata_key_cleanup(metadata_key);

    const ProtectedMetadata plain = open_legacy_metadata(loaded, package, parent_uuid, metadata, metadata_key);
    check_legacy_protected_metadata(plain, package, metadata);

    return validate_v0_content(loaded, file_key, output);
}

} // namespace jf::verification
