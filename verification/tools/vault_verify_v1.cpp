// Format 1 verification: the manifest values, the file and metadata keys, the
// protected metadata with its commitments, then the content check (chunk
// geometry, the manifest tag and every chunk in order) that export
// verification runs as well.

#include "secret_cleanup.h"
#include "vault_crypto.h"
#include "vault_file_key.h"
#include "vault_format_v1_constants.h"
#include "vault_internal.h"
#include "interruption.h"
#include "vault_verify_checks.h"

#include <QFile>

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace jf::verification {

namespace {

QByteArray key_bytes(const std::array<unsigned char, 32>& key) {
    return QByteArray(reinterpret_cast<const char*>(key.data()), static_cast<qsizetype>(key.size()));
}

// The metadata key by `metadata`.`key_source`; the caller wipes it.
QByteArray metadata_key_for(const Manifest::Metadata& metadata, const QString& wrap_source, const KeyFile& key,
                            const QByteArray& file_key) {
    const QString& source = metadata.key_source;
    const QByteArray label = format_label(format::k_metadata_key_label);
    if (source == latin1(format::k_direct_content_key)) {
        if (wrap_source != latin1(format::k_direct_content_key)) {
            fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Metadata key source is inconsistent."));
        }
        return key.has_deterministic_metadata_key ? key_bytes(key.deterministic_metadata_key) : hkdf32(file_key, label);
    }
    if (source == latin1(format::k_root_or_scope_key_source)) {
        if (key.type == KeyType::DirectContentKey) {
            fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Metadata key source is inconsistent."));
        }
        // A Vault Intake key file has no `key`: its 32 zero bytes are used
        // as they stand.
        return key.has_deterministic_metadata_key ? key_bytes(key.deterministic_metadata_key) : hkdf32(key.key, label);
    }
    if (source == latin1(format::k_vault_intake_source)) {
        if (!intake_metadata_key_fits(metadata, key)) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        return intake_metadata_key(metadata, key);
    }
    fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported metadata key source."));
}

// The manifest values of format 1: the versions first, then the identifiers,
// chunk size and cipher this engine verifies.
void check_v1_manifest_values(const Manifest& manifest) {
    if (manifest.package_version != format::k_package_version || manifest.format_version != format::k_format_version) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Package version is invalid."));
    }
    if (manifest.package_id != latin1(format::k_package_id) || manifest.format_id != latin1(format::k_format_id) ||
        !supported_v1_verification_chunk_size(manifest.chunk_plaintext_size) ||
        manifest.content_encryption_algorithm != latin1(format::k_content_encryption_algorithm)) {
        fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported package format."));
    }
}

// The metadata envelope before it is opened: its two entries and values, its
// AAD layout, then a key wrap that fits the metadata key's source (only a
// Vault Intake key is wrapped).
void check_v1_metadata_envelope(const Loaded& loaded, const Manifest::Metadata& metadata) {
    if (loaded.fixed.value(text_of(format::k_metadata_ciphertext_entry)).size() >
            format::k_metadata_ciphertext_maximum_bytes ||
        loaded.fixed.value(text_of(format::k_metadata_tag_entry)).size() != format::k_aead_tag_bytes ||
        !envelope_values_valid(metadata)) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Metadata envelope is invalid."));
    }
    if (!known_aad_algorithm(metadata)) {
        fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported metadata AAD algorithm."));
    }

    const bool intake = metadata.key_source == latin1(format::k_vault_intake_source);
    const bool wrap_consistent =
        intake ? metadata.wrap_algorithm == format::k_intake_metadata_wrap_algorithm && !metadata.wrapped_key.isEmpty()
               : metadata.recipient_key_version == 0 && metadata.wrap_algorithm == 0 && metadata.wrapped_key.isEmpty();
    if (!wrap_consistent) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Metadata key wrap is invalid."));
    }
}

// What the authenticated metadata states about the package: the schema
// version of the envelope, the object and the format, and, when it commits to
// them, the chunk nonce scheme, the manifest tag algorithm and the tag itself.
void check_protected_metadata(const ProtectedMetadata& protected_metadata, const Loaded& loaded,
                              const PackageInfo& package, const Manifest::Metadata& metadata) {
    if (!protected_metadata.metadata_schema_version.present()) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Protected metadata schema version is invalid."));
    }
    const std::int64_t protected_schema_version = protected_metadata.metadata_schema_version.integer();
    if (protected_schema_version <= 0 ||
        static_cast<std::uint64_t>(protected_schema_version) != metadata.schema_version) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Protected metadata schema version is invalid."));
    }

    if (protected_metadata.object_uuid.text != package.object_uuid ||
        protected_metadata.format_id.text != latin1(format::k_format_id) ||
        protected_metadata.format_version.integer() != format::k_format_version) {
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
    }

    // Optional, but binding when present; compared as JSON values, so another
    // JSON type fails like a wrong string.
    const std::pair<const ProtectedMetadata::Member&, QString> commitments[] = {
        {protected_metadata.chunk_nonce_scheme, text_of(format::k_chunk_nonce_scheme)},
        {protected_metadata.manifest_auth_algorithm, text_of(format::k_manifest_auth_algorithm)},
        {protected_metadata.manifest_auth_tag,
         QString::fromLatin1(loaded.fixed.value(text_of(format::k_manifest_tag_entry)).toBase64())},
    };
    for (const auto& [member, expected] : commitments) {
        if (member.present() && !member.equals(expected)) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
    }
}

// The plaintext digest the protected metadata records, when it records one,
// against the content just decrypted. Only known once every chunk was
// written, so the caller must not publish the output when this fails.
void check_plaintext_commitment(const ProtectedMetadata& protected_metadata, const PackageInfo& verified) {
    const ProtectedMetadata::Member& recorded = protected_metadata.plaintext_sha256;
    if (recorded.present() && !recorded.equals(verified.plaintext_sha256)) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Plaintext SHA-256 does not match protected metadata."));
    }
}

} // namespace

bool supported_v1_verification_chunk_size(std::uint64_t size) {
    return size == format::k_chunk_plaintext_bytes || size == format::k_fixture_chunk_plaintext_bytes;
}

PackageInfo validate_v1_content(const Loaded& loaded, const QByteArray& file_key, const OutputDescriptor* output) {
    PackageInfo package = info(loaded.manifest);
    const std::uint64_t cps = loaded.manifest.chunk_plaintext_size;
    const QByteArray object = uuid_bytes(package.object_uuid);

    // The geometry and the manifest tag are settled from the measured sizes
    // before any chunk byte is read or decrypted.
    std::vector<std::uint64_t> sizes;
    sizes.reserve(static_cast<std::size_t>(loaded.chunks.size()));
    std::uint64_t seen_plain = 0;
    std::uint64_t seen_cipher = 0;
    for (const QByteArray& name : loaded.chunks) {
        struct stat status {};
        if (::fstatat(loaded.workspace->descriptor(), name.constData(), &status, 0) != 0) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not read encrypted chunk."));
        }
        const auto size = static_cast<std::uint64_t>(status.st_size);
        if (size < format::k_aead_tag_bytes || size > cps + format::k_aead_tag_bytes) {
            fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Chunk size is invalid."));
        }
        sizes.push_back(size);
        seen_plain = add_or_fail(seen_plain, size - format::k_aead_tag_bytes, QStringLiteral("Chunk total overflows."));
        seen_cipher = add_or_fail(seen_cipher, size, QStringLiteral("Chunk total overflows."));
    }

    const std::uint64_t expected_count = seen_plain == 0 ? 1 : (seen_plain - 1) / cps + 1;
    bool layout = !sizes.empty() && package.total_plaintext_size == seen_plain &&
                  package.total_ciphertext_size == seen_cipher && expected_count == sizes.size();
    for (std::size_t i = 0; layout && i + 1 < sizes.size(); ++i) {
        layout = sizes[i] == cps + format::k_aead_tag_bytes;
    }
    if (!layout) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Chunk layout is invalid."));
    }

    const QByteArray expected_tag = manifest_tag(file_key, package.object_uuid, seen_plain, cps, sizes);
    const QByteArray tag = loaded.fixed.value(text_of(format::k_manifest_tag_entry));
    if (tag.size() != format::k_manifest_tag_bytes ||
        CRYPTO_memcmp(tag.constData(), expected_tag.constData(), format::k_manifest_tag_bytes) != 0) {
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
    }

    // One buffer for every chunk: filled by one read, decrypted in place, and
    // wiped after each chunk and on every way out. The chunk files stay until
    // the workspace goes: removing each once decrypted left the peak of dirty
    // pages (reached when the load ends) as it was and made decryption slower
    // on a busy disk, where the removal waits on pages under writeback.
    QByteArray buffer(static_cast<qsizetype>(*std::max_element(sizes.begin(), sizes.end())), Qt::Uninitialized);
    ScopedByteArrayCleanse buffer_cleanup(buffer);
    ChunkCipher cipher(file_key, object);
    Sha256 plaintext_hash;
    char probe = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        fail_if_interrupted();
        const Descriptor file(open_chunk(loaded, i));
        if (file.get() < 0) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not read encrypted chunk."));
        }
        const std::int64_t read = read_fully(file.get(), buffer.data(), static_cast<std::size_t>(sizes[i]));
        // A file that grew shows by one byte more.
        if (read < 0 || static_cast<std::uint64_t>(read) != sizes[i] || read_fully(file.get(), &probe, 1) != 0) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Captured encrypted chunk changed."));
        }
        decrypt_chunk(cipher, i, buffer, static_cast<std::size_t>(sizes[i]), plaintext_hash, output);
    }

    package.plaintext_sha256 = plaintext_hash.finish_hex();
    package.package_sha256 = loaded.package_sha256;
    package.structural_manifest_authenticated = true;
    return package;
}

PackageInfo validate_and_decrypt(const Loaded& loaded, const KeyFile& key, const OutputDescriptor* output) {
    const Manifest& manifest = loaded.manifest;
    const PackageInfo package = info(manifest);
    const Manifest::Metadata& metadata = manifest.metadata;

    check_v1_manifest_values(manifest);
    const QString parent_uuid = checked_parent_uuid(package.object_uuid, metadata);

    QByteArray file_key = resolve_file_key(manifest, loaded.fixed, key);
    ScopedByteArrayCleanse file_key_cleanup(file_key);
    QByteArray metadata_key = metadata_key_for(metadata, manifest.file_key_wrap.key_source, key, file_key);
    ScopedByteArrayCleanse metadata_key_cleanup(metadata_key);

    // Format 1 decodes the nonce before it judges the envelope.
    const QByteArray metadata_nonce = b64url_decode(metadata.nonce, true, format::k_aes_gcm_nonce_bytes);
    check_v1_metadata_envelope(loaded, metadata);
    const ProtectedMetadata protected_metadata =
        open_protected_metadata(loaded, package, parent_uuid, metadata, metadata_key, metadata_nonce);
    check_protected_metadata(protected_metadata, loaded, package, metadata);

    PackageInfo verified = validate_v1_content(loaded, file_key, output);
    check_plaintext_commitment(protected_metadata, verified);
    return verified;
}

} // namespace jf::verification
