// Package verification by kind: format 1 (manifest values, the file and
// metadata keys, the protected metadata with its commitments, then the chunk
// geometry, the manifest tag and every chunk in order), legacy format 0 (no
// manifest tag; chunks checked one by one as they are decrypted) and export
// verification (shape checks, then the format 1 content check under the
// export content key).

#include "secret_cleanup.h"
#include "vault_crypto.h"
#include "vault_file_key.h"
#include "vault_format_v1_constants.h"
#include "vault_internal.h"
#include "vault_interrupt.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jf::verification {

namespace {

// Each chunk file ends with a tag of this many bytes, so a chunk's plaintext length is its size
// minus 16; every caller of decrypt_chunk refuses sizes below it first.
constexpr std::size_t k_tag_bytes = 16;

// Every check that calls this reports the same category and text, whichever check it was.
[[noreturn]] void authentication_failed() {
    fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
}

// Shorthand for a PackageStructureInvalid failure carrying the given message.
[[noreturn]] void structure(const QString& message) { fail(ErrorCategory::PackageStructureInvalid, message); }

// The object, vault and (when not empty) parent UUIDs must be canonical;
// returns the parent's text.
QString checked_parent_uuid(const QString& object_uuid, const QJsonObject& metadata) {
    (void)uuid_bytes(object_uuid);
    (void)uuid_bytes(metadata.value(QStringLiteral("vault_uuid")).toString());
    // An absent or non-string parent_object_uuid reads as empty, skips the canonical check, and
    // that empty text is what the callers put into the metadata AAD.
    const QString parent_uuid = metadata.value(QStringLiteral("parent_object_uuid")).toString();
    if (!parent_uuid.isEmpty()) {
        (void)uuid_bytes(parent_uuid);
    }
    return parent_uuid;
}

// Decrypts the metadata envelope and parses it as a JSON object; the
// decrypted bytes are wiped on every way out. Anything but an object is not
// authentic.
QJsonObject open_protected_metadata(const QByteArray& metadata_key, const QByteArray& nonce, const QByteArray& aad,
                                    const QByteArray& envelope, const QByteArray& envelope_tag) {
    // The envelope ciphertext and its separate tag are opened as a pair under the caller's AAD, so
    // any change to the UUIDs, kind, generation or schema version it binds changes the result.
    QByteArray plain_metadata = aes_gcm_open(metadata_key, nonce, aad, {envelope, envelope_tag});
    ScopedByteArrayCleanse plain_metadata_cleanup(plain_metadata);
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(plain_metadata, &parse_error);
    // Bytes that came out of decryption but are not a JSON object (an array, a scalar, broken
    // text) are reported as an authentication failure, not as a structure error.
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        authentication_failed();
    }
    // The guard above wipes plain_metadata as the function returns; only the parsed object
    // outlives it.
    return document.object();
}

// Decrypts the chunk of `serialized` bytes held in `buffer` in place; only
// once its tag verified is its plaintext hashed and handed on, then wiped.
void decrypt_chunk(ChunkCipher& cipher, std::uint64_t index, QByteArray& buffer, std::size_t serialized,
                   Sha256& plaintext_hash, const PlaintextOutput* output) {
    // Both callers have already refused any size below k_tag_bytes, so this cannot wrap; a 20-byte
    // chunk gives 4 plaintext bytes, with its tag in the last 16.
    const std::size_t plain_size = serialized - k_tag_bytes;
    // The plaintext is written back over the ciphertext in the same buffer; the tag is read from
    // the bytes just past it.
    cipher.open(index, buffer.data(), plain_size, buffer.constData() + plain_size);
    plaintext_hash.update(buffer.constData(), plain_size);
    write_plaintext_or_fail(output, buffer.constData(), plain_size);
    // Only the plaintext prefix is wiped here; the rest of the buffer is left to the caller's
    // cleanse guard.
    secure_cleanse_memory(buffer.data(), plain_size);
}

// O_NOFOLLOW refuses a chunk path whose last component is a symlink; the raw descriptor, negative
// on failure, is wrapped and checked by the caller.
int open_chunk(const QString& path) {
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

// A copy of the 32-byte key as a QByteArray, so it can sit under the caller's cleanse guard like
// every derived key.
QByteArray key_bytes(const std::array<unsigned char, 32>& key) {
    return QByteArray(reinterpret_cast<const char*>(key.data()), static_cast<qsizetype>(key.size()));
}

// The metadata key by `metadata`.`key_source`; the caller wipes it.
QByteArray metadata_key_for(const QJsonObject& manifest, const QJsonObject& metadata, const KeyFile& key,
                            const QByteArray& file_key) {
    // An absent or non-string key_source reads as empty and falls through every branch to the
    // UnsupportedFormat failure at the end.
    const QString source = metadata.value(QStringLiteral("key_source")).toString();
    const QByteArray label = format_label(jorvel::vault::format_v1::k_metadata_key_label);
    // A direct metadata source is consistent only with a direct file-key wrap; a mismatch is
    // structural, not an authentication failure. Otherwise the key file's fixed metadata key wins
    // over the HKDF derivation from the file key.
    if (source == QLatin1String("direct-content-key")) {
        const QString wrap_source =
            manifest.value(QStringLiteral("file_key_wrap")).toObject().value(QStringLiteral("key_source")).toString();
        if (wrap_source != QLatin1String("direct-content-key")) {
            structure(QStringLiteral("Metadata key source is inconsistent."));
        }
        return key.has_deterministic_metadata_key ? key_bytes(key.deterministic_metadata_key)
                                                  : hkdf32(file_key, label);
    }
    // Any key type but DirectContentKey derives from key.key with the same label, unless the key
    // file carries a fixed metadata key.
    if (source == QLatin1String("root-or-scope-key")) {
        if (key.type == KeyType::DirectContentKey) {
            structure(QStringLiteral("Metadata key source is inconsistent."));
        }
        // A Vault Intake key file has no `key`: its 32 zero bytes are used
        // as they stand.
        return key.has_deterministic_metadata_key ? key_bytes(key.deterministic_metadata_key) : hkdf32(key.key, label);
    }
    // Any mismatch here is an authentication failure. Short-circuiting means the metadata integers
    // are read only for an intake key file that holds a private key; a non-integer then fails as a
    // manifest integer. The wrapped key must decode to exactly k_intake_sealed_bytes before it is
    // unsealed.
    if (source == QLatin1String("vault-intake")) {
        if (key.type != KeyType::VaultIntakeKey || key.intake_private_key.isEmpty() ||
            static_cast<std::uint64_t>(integer(metadata, QStringLiteral("recipient_key_version"))) !=
                key.recipient_key_version ||
            integer(metadata, QStringLiteral("wrap_algorithm")) != 3) {
            authentication_failed();
        }
        const QByteArray sealed =
            b64url_decode(metadata.value(QStringLiteral("wrapped_key")).toString(), true, k_intake_sealed_bytes);
        return intake_unseal(key.intake_private_key, sealed);
    }
    fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported metadata key source."));
}

// The file-key wrap sources accepted with the XChaCha20 wrap; validate_export also lets a
// root-or-scope-key metadata source fit only with one of them. Built once on first use.
const QStringList& root_sources() {
    static const QStringList sources = {QStringLiteral("root-key"), QStringLiteral("scope-key"),
                                        QStringLiteral("public-share-key")};
    return sources;
}

// Presence alone of any of these fails a legacy package.
const QStringList& v1_commitment_fields() {
    // These are protected-metadata member names; format 1 checks three of them as commitments,
    // while format 0 refuses all six.
    static const QStringList fields = {
        QStringLiteral("format_id"),          QStringLiteral("format_version"),
        QStringLiteral("chunk_nonce_scheme"), QStringLiteral("manifest_auth_algorithm"),
        QStringLiteral("manifest_auth_tag_b64"), QStringLiteral("legacy_file_base_nonce_b64"),
    };
    return fields;
}

// The legacy metadata key: a key that does not fit the source is simply not
// the right key.
QByteArray legacy_metadata_key_for(const QJsonObject& metadata, const KeyFile& key, const QByteArray& file_key) {
    // Unlike metadata_key_for, a fixed metadata key in the key file is never used, and a key type
    // that does not fit the source is an authentication failure rather than a structural one; the
    // manifest's file_key_wrap source is not consulted.
    const QString source = metadata.value(QStringLiteral("key_source")).toString();
    const QByteArray label = format_label(jorvel::vault::format_v1::k_metadata_key_label);
    if (source == QLatin1String("direct-content-key")) {
        if (key.type != KeyType::DirectContentKey) {
            authentication_failed();
        }
        return hkdf32(file_key, label);
    }
    if (source == QLatin1String("root-or-scope-key")) {
        if (key.type == KeyType::DirectContentKey || key.type == KeyType::VaultIntakeKey) {
            authentication_failed();
        }
        return hkdf32(key.key, label);
    }
    if (source == QLatin1String("vault-intake")) {
        if (key.type != KeyType::VaultIntakeKey || key.intake_private_key.isEmpty() ||
            integer(metadata, QStringLiteral("wrap_algorithm")) != 3 ||
            static_cast<std::uint64_t>(integer(metadata, QStringLiteral("recipient_key_version"))) !=
                key.recipient_key_version) {
            authentication_failed();
        }
        const QByteArray sealed =
            b64url_decode(metadata.value(QStringLiteral("wrapped_key")).toString(), true, k_intake_sealed_bytes);
        return intake_unseal(key.intake_private_key, sealed);
    }
    fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported legacy metadata key source."));
}

} // namespace

// Exactly two sizes are accepted for format 1 and export; format 0 checks its own pair.
bool supported_v1_verification_chunk_size(std::uint64_t size) {
    return size == k_chunk_size || size == k_fixture_chunk_size;
}

// __builtin_add_overflow reports unsigned wraparound, so a sum past 2^64-1 (say 2^64-2 plus 2)
// fails as structural with the caller's message instead of wrapping.
std::uint64_t add_or_fail(std::uint64_t total, std::uint64_t value, const QString& message) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(total, value, &sum)) {
        structure(message);
    }
    return sum;
}

// Shared by validate_and_decrypt and validate_export, which supply the file key and have already
// accepted chunk_plaintext_size. No plaintext reaches the output until the geometry and the
// manifest tag have passed.
PackageInfo validate_v1_content(const Loaded& loaded, const QByteArray& file_key, const PlaintextOutput* output) {
    PackageInfo package = info(loaded.manifest);
    // The accepted chunk plaintext size; the callers have already checked it against the supported
    // sizes.
    const auto cps = static_cast<std::uint64_t>(integer(loaded.manifest, QStringLiteral("chunk_plaintext_size")));
    // The object's UUID bytes, used with the file key to set up the chunk cipher below.
    const QByteArray object = uuid_bytes(package.object_uuid);

    // The geometry and the manifest tag are settled from the measured sizes
    // before any chunk byte is read or decrypted.
    std::vector<std::uint64_t> sizes;
    sizes.reserve(static_cast<std::size_t>(loaded.chunks.size()));
    std::uint64_t seen_plain = 0;
    std::uint64_t seen_cipher = 0;
    for (const QString& path : loaded.chunks) {
        struct stat status {};
        // The sizes measured here decide the geometry and the tag; the read loop later holds each
        // file to its measured size.
        if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not read encrypted chunk."));
        }
        const auto size = static_cast<std::uint64_t>(status.st_size);
        // Each chunk holds at least its tag and at most one full chunk plus its tag: with cps C,
        // sizes 16 through C+16 pass and C+17 fails.
        if (size < k_tag_bytes || size > cps + k_tag_bytes) {
            structure(QStringLiteral("Chunk size is invalid."));
        }
        sizes.push_back(size);
        seen_plain = add_or_fail(seen_plain, size - k_tag_bytes, QStringLiteral("Chunk total overflows."));
        seen_cipher = add_or_fail(seen_cipher, size, QStringLiteral("Chunk total overflows."));
    }

    // The chunk count is the plaintext total divided by cps, rounded up, and empty content still
    // needs one chunk: with cps 4, totals 0, 8 and 9 need 1, 2 and 3 chunks.
    const std::uint64_t expected_count = seen_plain == 0 ? 1 : (seen_plain - 1) / cps + 1;
    // The manifest totals must equal the measured ones and the count must match the formula, so an
    // empty chunk list is refused.
    bool layout = !sizes.empty() && package.total_plaintext_size == seen_plain &&
                  package.total_ciphertext_size == seen_cipher && expected_count == sizes.size();
    // Every chunk but the last must be full; with the count formula, the last then holds 1 to cps
    // plaintext bytes, or 0 when the whole plaintext is empty.
    for (std::size_t i = 0; layout && i + 1 < sizes.size(); ++i) {
        layout = sizes[i] == cps + k_tag_bytes;
    }
    if (!layout) {
        structure(QStringLiteral("Chunk layout is invalid."));
    }

    // The expected tag covers the file key, the object UUID, the total, cps and every measured
    // size, and it is computed before any chunk is decrypted.
    const QByteArray expected_tag = manifest_tag(file_key, package.object_uuid, seen_plain, cps, sizes);
    // A missing tag entry reads as empty and fails the length test below.
    const QByteArray tag = loaded.fixed.value(QStringLiteral("manifest/tag.bin"));
    // CRYPTO_memcmp compares all 32 bytes without stopping early; a tag of any other length fails
    // before the comparison.
    if (tag.size() != 32 || CRYPTO_memcmp(tag.constData(), expected_tag.constData(), 32) != 0) {
        authentication_failed();
    }

    // One buffer for every chunk: filled by one read, decrypted in place, and
    // wiped after each chunk and on every way out.
    QByteArray buffer(static_cast<qsizetype>(*std::max_element(sizes.begin(), sizes.end())), Qt::Uninitialized);
    ScopedByteArrayCleanse buffer_cleanup(buffer);
    // One cipher for all chunks; each chunk's index is passed to it as the chunk is opened.
    ChunkCipher cipher(file_key, object);
    Sha256 plaintext_hash;
    // Receives the one extra byte read after each chunk, which must not exist.
    char probe = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Checked before each chunk is opened, so an interrupt stops the loop between chunks, with
        // the plaintext of the earlier chunks already written.
        fail_if_interrupted();
        const Descriptor file(open_chunk(loaded.chunks.at(static_cast<qsizetype>(i))));
        if (file.get() < 0) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not read encrypted chunk."));
        }
        // The path is opened again after the stat above; reading exactly the measured size shows a
        // file that shrank by a short count.
        const std::int64_t read = read_fully(file.get(), buffer.data(), static_cast<std::size_t>(sizes[i]));
        // A file that grew shows by one byte more.
        if (read < 0 || static_cast<std::uint64_t>(read) != sizes[i] || read_fully(file.get(), &probe, 1) != 0) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Captured encrypted chunk changed."));
        }
        // The loop position is the chunk index given to the cipher, so chunks that are reordered
        // or renamed do not decrypt.
        decrypt_chunk(cipher, i, buffer, static_cast<std::size_t>(sizes[i]), plaintext_hash, output);
    }

    package.plaintext_sha256 = plaintext_hash.finish_hex();
    package.package_sha256 = loaded.package_sha256;
    package.structural_manifest_authenticated = true;
    // The flag is set only here, after the manifest tag and every chunk have passed.
    return package;
}

// Format 1 order: manifest values, UUIDs, file and metadata keys, envelope shape, key wrap,
// protected metadata with its commitments, then the content; the plaintext digest commitment is
// checked last.
PackageInfo validate_and_decrypt(const Loaded& loaded, const KeyFile& key, const PlaintextOutput* output) {
    const QJsonObject& manifest = loaded.manifest;
    const PackageInfo package = info(manifest);
    // An absent or non-object metadata member reads as an empty object, whose missing members then
    // fail the checks below.
    const QJsonObject metadata = manifest.value(QStringLiteral("metadata")).toObject();

    // Version numbers other than 1 are structural; the texts, chunk size and algorithm below are
    // UnsupportedFormat.
    if (integer(manifest, QStringLiteral("package_version")) != 1 ||
        integer(manifest, QStringLiteral("format_version")) != 1) {
        structure(QStringLiteral("Package version is invalid."));
    }
    if (manifest.value(QStringLiteral("package_id")).toString() != QLatin1String("jorvelfile-verification-package") ||
        manifest.value(QStringLiteral("format_id")).toString() != QLatin1String("jorvelfile-vault") ||
        !supported_v1_verification_chunk_size(
            static_cast<std::uint64_t>(integer(manifest, QStringLiteral("chunk_plaintext_size")))) ||
        manifest.value(QStringLiteral("content_encryption_algorithm")).toString() != QLatin1String("AES-256-GCM")) {
        fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported package format."));
    }

    // The UUIDs are checked before any key is resolved or derived.
    const QString parent_uuid = checked_parent_uuid(package.object_uuid, metadata);

    // Both keys are wiped by their guards on every way out, including failures raised further
    // down.
    QByteArray file_key = resolve_file_key(manifest, loaded.fixed, key);
    ScopedByteArrayCleanse file_key_cleanup(file_key);
    QByteArray metadata_key = metadata_key_for(manifest, metadata, key, file_key);
    ScopedByteArrayCleanse metadata_key_cleanup(metadata_key);

    // The metadata nonce must decode to exactly 12 bytes.
    const QByteArray metadata_nonce = b64url_decode(metadata.value(QStringLiteral("nonce")).toString(), true, 12);

    const QByteArray envelope = loaded.fixed.value(QStringLiteral("metadata/ciphertext.bin"));
    const QByteArray envelope_tag = loaded.fixed.value(QStringLiteral("metadata/tag.bin"));
    const QString object_kind = metadata.value(QStringLiteral("object_kind")).toString();
    // Checked after both keys are derived: the envelope size cap, a 16-byte tag, nonzero
    // generation, key version and schema version, and an object kind of file or directory.
    if (envelope.size() > k_metadata_limit || envelope_tag.size() != 16 ||
        integer(metadata, QStringLiteral("generation")) == 0 || integer(metadata, QStringLiteral("key_version")) == 0 ||
        integer(metadata, QStringLiteral("schema_version")) == 0 ||
        (object_kind != QLatin1String("file") && object_kind != QLatin1String("directory"))) {
        structure(QStringLiteral("Metadata envelope is invalid."));
    }

    // Only AAD algorithms 1 and 2 are known; any other is unsupported, not structural.
    const std::int64_t aad_algorithm = integer(metadata, QStringLiteral("aad_algorithm"));
    if (aad_algorithm != 1 && aad_algorithm != 2) {
        fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported metadata AAD algorithm."));
    }

    const bool intake = metadata.value(QStringLiteral("key_source")).toString() == QLatin1String("vault-intake");
    const QString wrapped_key = metadata.value(QStringLiteral("wrapped_key")).toString();
    // An intake source needs wrap algorithm 3 and a wrapped key; every other source needs both
    // integers zero and no wrapped key. The intake recipient version was already compared with the
    // key file by metadata_key_for.
    const bool wrap_consistent =
        intake ? integer(metadata, QStringLiteral("wrap_algorithm")) == 3 && !wrapped_key.isEmpty()
               : integer(metadata, QStringLiteral("recipient_key_version")) == 0 &&
                     integer(metadata, QStringLiteral("wrap_algorithm")) == 0 && wrapped_key.isEmpty();
    if (!wrap_consistent) {
        structure(QStringLiteral("Metadata key wrap is invalid."));
    }

    // The parent text is empty when the manifest names no parent, exactly as checked_parent_uuid
    // returned it.
    const QByteArray aad =
        metadata_aad(aad_algorithm, package.vault_uuid, package.object_uuid, parent_uuid, object_kind,
                     integer(metadata, QStringLiteral("generation")), integer(metadata, QStringLiteral("schema_version")));
    const QJsonObject protected_metadata =
        open_protected_metadata(metadata_key, metadata_nonce, aad, envelope, envelope_tag);

    // The member must be present; a present non-integer then fails as a manifest integer on the
    // next read.
    if (!protected_metadata.contains(QStringLiteral("metadata_schema_version"))) {
        structure(QStringLiteral("Protected metadata schema version is invalid."));
    }
    const std::int64_t protected_schema_version = integer(protected_metadata, QStringLiteral("metadata_schema_version"));
    // A positive protected schema version that differs from the manifest's, or one of zero, is
    // structural.
    if (protected_schema_version <= 0 ||
        protected_schema_version != integer(metadata, QStringLiteral("schema_version"))) {
        structure(QStringLiteral("Protected metadata schema version is invalid."));
    }

    // Once the envelope has opened, a wrong object UUID, format id or format version is an
    // authentication failure.
    if (protected_metadata.value(QStringLiteral("object_uuid")).toString() != package.object_uuid ||
        protected_metadata.value(QStringLiteral("format_id")).toString() != QLatin1String("jorvelfile-vault") ||
        integer(protected_metadata, QStringLiteral("format_version")) != 1) {
        authentication_failed();
    }

    // Optional, but binding when present; compared as JSON values, so another
    // JSON type fails like a wrong string.
    const QJsonObject commitments{
        {QStringLiteral("chunk_nonce_scheme"), QStringLiteral("fixed-zero32-be64-index-v1")},
        {QStringLiteral("manifest_auth_algorithm"), QStringLiteral("HMAC-SHA-256")},
        {QStringLiteral("manifest_auth_tag_b64"),
         QString::fromLatin1(loaded.fixed.value(QStringLiteral("manifest/tag.bin")).toBase64())},
    };
    // The tag commitment is the tag entry's bytes in standard Base64, so an equal tag spelled in
    // another alphabet or without padding fails.
    for (auto it = commitments.constBegin(); it != commitments.constEnd(); ++it) {
        if (protected_metadata.contains(it.key()) && protected_metadata.value(it.key()) != it.value()) {
            authentication_failed();
        }
    }

    // The content check writes plaintext to the output as it goes, so it has been written by the
    // time the digest commitment below can fail.
    PackageInfo verified = validate_v1_content(loaded, file_key, output);

    // Compared as JSON values with the computed hex digest: a non-string member fails like a wrong
    // digest, with VectorMismatch rather than an authentication failure.
    if (protected_metadata.contains(QStringLiteral("plaintext_sha256_hex")) &&
        protected_metadata.value(QStringLiteral("plaintext_sha256_hex")) != QJsonValue(verified.plaintext_sha256)) {
        fail(ErrorCategory::VectorMismatch, QStringLiteral("Plaintext SHA-256 does not match protected metadata."));
    }
    return verified;
}


// Format 0 has no manifest tag: its keys and envelope are checked much like format 1, and then
// each chunk is decrypted in its turn.
PackageInfo validate_v0_and_decrypt(const Loaded& loaded, const KeyFile& key, const PlaintextOutput* output) {
    const QJsonObject& manifest = loaded.manifest;
    // The manifest's own format version is reported as 0, and authentication is reported false
    // whatever the manifest says.
    PackageInfo package = info(manifest);
    package.format_version = 0;
    package.structural_manifest_authenticated = false;
    const QJsonObject metadata = manifest.value(QStringLiteral("metadata")).toObject();

    // The legacy accepted sizes differ from format 1's; format_version is not checked here.
    const auto cps = static_cast<std::uint64_t>(integer(manifest, QStringLiteral("chunk_plaintext_size")));
    if (integer(manifest, QStringLiteral("package_version")) != 1 ||
        manifest.value(QStringLiteral("package_id")).toString() != QLatin1String("jorvelfile-verification-package") ||
        manifest.value(QStringLiteral("format_id")).toString() != QLatin1String("jorvelfile-vault") ||
        manifest.value(QStringLiteral("content_encryption_algorithm")).toString() != QLatin1String("AES-256-GCM") ||
        (cps != k_chunk_size && cps != k_legacy_large_chunk_size)) {
        fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported legacy V0 package format."));
    }

    const QString parent_uuid = checked_parent_uuid(package.object_uuid, metadata);
    const QByteArray object = uuid_bytes(package.object_uuid);

    QByteArray file_key = resolve_file_key(manifest, loaded.fixed, key);
    ScopedByteArrayCleanse file_key_cleanup(file_key);
    // The legacy rules, where a key file that does not fit the source is an authentication
    // failure.
    QByteArray metadata_key = legacy_metadata_key_for(metadata, key, file_key);
    ScopedByteArrayCleanse metadata_key_cleanup(metadata_key);

    const std::int64_t aad_algorithm = integer(metadata, QStringLiteral("aad_algorithm"));
    const QString object_kind = metadata.value(QStringLiteral("object_kind")).toString();
    // The AAD algorithm, counters and object kind are checked only after both keys have been
    // derived.
    if ((aad_algorithm != 1 && aad_algorithm != 2) || integer(metadata, QStringLiteral("generation")) == 0 ||
        integer(metadata, QStringLiteral("schema_version")) == 0 ||
        integer(metadata, QStringLiteral("key_version")) == 0 ||
        (object_kind != QLatin1String("file") && object_kind != QLatin1String("directory"))) {
        structure(QStringLiteral("Legacy metadata envelope is invalid."));
    }
    const QByteArray aad =
        metadata_aad(aad_algorithm, package.vault_uuid, package.object_uuid, parent_uuid, object_kind,
                     integer(metadata, QStringLiteral("generation")), integer(metadata, QStringLiteral("schema_version")));
    const QByteArray metadata_nonce = b64url_decode(metadata.value(QStringLiteral("nonce")).toString(), true, 12);
    // Either fixed entry, when missing, reads as empty and goes into the opening as it is.
    const QJsonObject plain =
        open_protected_metadata(metadata_key, metadata_nonce, aad, loaded.fixed.value(QStringLiteral("metadata/ciphertext.bin")),
                                loaded.fixed.value(QStringLiteral("metadata/tag.bin")));
    // A legacy record carrying any format 1 commitment field is refused as structural, whatever
    // its value.
    for (const QString& field : v1_commitment_fields()) {
        if (plain.contains(field)) {
            structure(QStringLiteral("Legacy metadata contains a V1 commitment field."));
        }
    }
    const QString bound_object_uuid = plain.value(QStringLiteral("object_uuid")).toString();
    // An absent or empty object_uuid is allowed only under AAD algorithm 1; otherwise it must
    // equal the manifest's, so algorithm 2 with no bound UUID fails.
    if (bound_object_uuid.isEmpty() ? aad_algorithm != 1 : bound_object_uuid != package.object_uuid) {
        authentication_failed();
    }
    // Optional here, but when present it must equal the manifest's schema version.
    if (plain.contains(QStringLiteral("metadata_schema_version")) &&
        integer(plain, QStringLiteral("metadata_schema_version")) !=
            integer(metadata, QStringLiteral("schema_version"))) {
        authentication_failed();
    }

    // No manifest tag and no count formula: each chunk is checked in its turn,
    // and the totals only once all of them have been decrypted.
    ChunkCipher cipher(file_key, object);
    Sha256 plaintext_hash;
    // The buffer starts empty and only grows; the guard wipes whatever buffer is held last.
    QByteArray buffer;
    ScopedByteArrayCleanse buffer_cleanup(buffer);
    std::uint64_t seen_plain = 0;
    std::uint64_t seen_cipher = 0;
    const auto count = static_cast<std::size_t>(loaded.chunks.size());
    for (std::size_t i = 0; i < count; ++i) {
        fail_if_interrupted();
        const Descriptor file(open_chunk(loaded.chunks.at(static_cast<qsizetype>(i))));
        struct stat status {};
        // The size is taken from the open descriptor, so it belongs to the file that is then read.
        if (file.get() < 0 || ::fstat(file.get(), &status) != 0) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not read encrypted chunk."));
        }
        // Never more than one chunk and its tag, plus one byte that shows an
        // oversized file.
        const std::uint64_t capacity = std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), cps + k_tag_bytes) + 1;
        // Before a larger buffer replaces the old one, the old contents are wiped. A file of
        // cps+20 bytes gives a capacity of cps+17, so its read returns one byte more than a full
        // chunk and fails the size check.
        if (static_cast<std::uint64_t>(buffer.size()) < capacity) {
            secure_cleanse(buffer);
            buffer = QByteArray(static_cast<qsizetype>(capacity), Qt::Uninitialized);
        }
        // The bytes actually read, not st_size, are the size judged below.
        const std::int64_t read = read_fully(file.get(), buffer.data(), static_cast<std::size_t>(capacity));
        if (read < 0) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not read encrypted chunk."));
        }
        const auto size = static_cast<std::uint64_t>(read);
        if (size < k_tag_bytes || size > cps + k_tag_bytes) {
            structure(QStringLiteral("Legacy V0 chunk size is invalid."));
        }
        // Every chunk but the last must hold a full cps of plaintext; the last may be anything
        // from the tag alone up to full.
        if (i + 1 < count && size != cps + k_tag_bytes) {
            structure(QStringLiteral("Legacy V0 intermediate chunk is incomplete."));
        }
        seen_plain = add_or_fail(seen_plain, size - k_tag_bytes, QStringLiteral("Plaintext total overflows."));
        seen_cipher = add_or_fail(seen_cipher, size, QStringLiteral("Ciphertext total overflows."));
        // Each chunk is decrypted and written before the totals are known, so output may receive
        // plaintext of a package that the totals check then refuses.
        decrypt_chunk(cipher, i, buffer, static_cast<std::size_t>(size), plaintext_hash, output);
    }
    // Both totals must match the manifest only after the last chunk.
    if (seen_plain != package.total_plaintext_size || seen_cipher != package.total_ciphertext_size) {
        structure(QStringLiteral("Legacy V0 totals are inconsistent."));
    }
    package.plaintext_sha256 = plaintext_hash.finish_hex();
    return package;
}

// Export verification decrypts nothing with the key file's own keys: it checks the manifest
// shapes, pairs the package with the key's object UUID, and then runs the format 1 content check
// under the export content key.
PackageInfo validate_export(const Loaded& loaded, const KeyFile& key, const PlaintextOutput* output) {
    const QJsonObject& manifest = loaded.manifest;
    if (integer(manifest, QStringLiteral("format_version")) != 1 ||
        integer(manifest, QStringLiteral("package_version")) != 1 ||
        manifest.value(QStringLiteral("format_id")).toString() != QLatin1String("jorvelfile-vault") ||
        manifest.value(QStringLiteral("package_id")).toString() != QLatin1String("jorvelfile-verification-package") ||
        manifest.value(QStringLiteral("content_encryption_algorithm")).toString() != QLatin1String("AES-256-GCM")) {
        fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Export verification requires a supported V1 package."));
    }
    // Here an unsupported chunk size is structural, unlike in validate_and_decrypt.
    if (!supported_v1_verification_chunk_size(
            static_cast<std::uint64_t>(integer(manifest, QStringLiteral("chunk_plaintext_size"))))) {
        structure(QStringLiteral("Package chunk geometry is invalid."));
    }

    // Shapes only: nothing is unwrapped and the envelope is never decrypted.
    const QJsonObject metadata = manifest.value(QStringLiteral("metadata")).toObject();
    const QJsonObject wrap = manifest.value(QStringLiteral("file_key_wrap")).toObject();
    const QString wrap_source = wrap.value(QStringLiteral("key_source")).toString();
    const QString wrap_algorithm = wrap.value(QStringLiteral("algorithm")).toString();
    const QString metadata_source = metadata.value(QStringLiteral("key_source")).toString();
    const QString wrap_nonce = wrap.value(QStringLiteral("nonce")).toString();
    // Deferred so that each integer is read, and can fail as a manifest integer, only once the
    // conditions before it in a branch have held.
    const auto wrap_version = [&wrap] { return integer(wrap, QStringLiteral("version")); };
    const auto wrap_recipient = [&wrap] { return integer(wrap, QStringLiteral("recipient_key_version")); };

    // The sizes the two wrapped-file-key entries must have; they stay zero for the direct wrap,
    // whose entries must then be empty or absent.
    qsizetype ciphertext_bytes = 0;
    qsizetype tag_bytes = 0;
    bool wrap_valid = false;
    if (wrap_algorithm == QLatin1String("direct-content-key")) {
        wrap_valid = wrap_source == QLatin1String("direct-content-key") && wrap_version() == 0 &&
                     wrap_recipient() == 0 && wrap_nonce.isEmpty();
    } else if (wrap_algorithm == QLatin1String("XChaCha20-Poly1305-IETF")) {
        wrap_valid = root_sources().contains(wrap_source) && wrap_version() == 1 && wrap_recipient() == 0 &&
                     b64url_decode(wrap_nonce, true, 24).size() == 24;
        ciphertext_bytes = 32;
        tag_bytes = 16;
    } else if (wrap_algorithm == QLatin1String("ML-KEM-768+XChaCha20-Poly1305")) {
        wrap_valid = wrap_source == QLatin1String("vault-intake") && wrap_version() == 3 && wrap_recipient() != 0 &&
                     wrap_nonce.isEmpty();
        ciphertext_bytes = 1144;
        tag_bytes = 16;
    } else {
        fail(ErrorCategory::UnsupportedFormat, QStringLiteral("File-key wrap is unsupported."));
    }
    // A missing entry reads as empty, so it passes only where the expected size is zero.
    if (!wrap_valid ||
        loaded.fixed.value(QStringLiteral("wrapped-file-key/ciphertext.bin")).size() != ciphertext_bytes ||
        loaded.fixed.value(QStringLiteral("wrapped-file-key/tag.bin")).size() != tag_bytes) {
        structure(QStringLiteral("File-key wrap parameters are invalid."));
    }

    (void)checked_parent_uuid(manifest.value(QStringLiteral("object_uuid")).toString(), metadata);
    (void)b64url_decode(metadata.value(QStringLiteral("nonce")).toString(), true, 12);

    // The same envelope parameters as format 1, checked as shapes only, since the envelope is
    // never opened.
    const std::int64_t aad_algorithm = integer(metadata, QStringLiteral("aad_algorithm"));
    const QString object_kind = metadata.value(QStringLiteral("object_kind")).toString();
    if ((aad_algorithm != 1 && aad_algorithm != 2) || integer(metadata, QStringLiteral("generation")) == 0 ||
        integer(metadata, QStringLiteral("key_version")) == 0 ||
        integer(metadata, QStringLiteral("schema_version")) == 0 ||
        (object_kind != QLatin1String("file") && object_kind != QLatin1String("directory"))) {
        structure(QStringLiteral("Metadata envelope parameters are invalid."));
    }

    const QString wrapped_key = metadata.value(QStringLiteral("wrapped_key")).toString();
    bool metadata_wrap_valid = false;
    // An intake metadata key needs wrap algorithm 3, a nonzero recipient version and a wrapped key
    // that decodes to exactly k_intake_sealed_bytes.
    if (metadata_source == QLatin1String("vault-intake")) {
        metadata_wrap_valid = integer(metadata, QStringLiteral("wrap_algorithm")) == 3 &&
                              integer(metadata, QStringLiteral("recipient_key_version")) != 0 &&
                              b64url_decode(wrapped_key, true, k_intake_sealed_bytes).size() == k_intake_sealed_bytes;
    } else {
        // A direct source fits only a direct file-key wrap, and root-or-scope-key fits only a wrap
        // from one of the root sources.
        const bool source_fits =
            (metadata_source == QLatin1String("direct-content-key") &&
             wrap_algorithm == QLatin1String("direct-content-key")) ||
            (metadata_source == QLatin1String("root-or-scope-key") && root_sources().contains(wrap_source));
        metadata_wrap_valid = source_fits && integer(metadata, QStringLiteral("wrap_algorithm")) == 0 &&
                              integer(metadata, QStringLiteral("recipient_key_version")) == 0 && wrapped_key.isEmpty();
    }
    if (!metadata_wrap_valid) {
        structure(QStringLiteral("Metadata key-wrap parameters are invalid."));
    }

    // The pairing is checked only after every shape check has passed, and it is an authentication
    // failure.
    if (manifest.value(QStringLiteral("object_uuid")).toString() != key.export_object_uuid) {
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Package/key pairing failed."));
    }

    // The export content key must decode to exactly 32 bytes and serves as the file key; it is
    // wiped on every way out.
    QByteArray file_key = key_b64url_decode(QString::fromLatin1(key.export_content_key_b64url), true, 32);
    ScopedByteArrayCleanse key_cleanup(file_key);
    PackageInfo result = validate_v1_content(loaded, file_key, output);
    // The package is reported as checked for content only, with the object version recorded in the
    // key file.
    result.content_only = true;
    result.observed_object_version = key.export_observed_object_version;
    return result;
}

} // namespace jf::verification
