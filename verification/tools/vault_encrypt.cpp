// Package encryption: the input is read once, in full chunk-sized pieces,
// each encrypted in place and staged as an owner-only workspace file; only
// then are the keys wrapped, the metadata sealed and the manifest tagged, and
// the package is written in one forward pass into an owner-only save file
// (vault_package_write.cpp).

#include "crc32.h"
#include "secret_cleanup.h"
#include "vault_crypto.h"
#include "vault_format_v1_constants.h"
#include "vault_internal.h"
#include "vault_protected_metadata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <array>
#include <cstddef>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jf::verification {

namespace {

using jorvel::jfv::JfvArchiveWriteEntry;

QByteArray copy_of(const unsigned char* data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// Fills `capacity` bytes unless the input ends first. A pipe or FIFO hands
// over whatever its writer has written so far, so one short read is no end:
// only a read of 0 bytes is. Any failing read fails, even part-way.
std::size_t fill_piece(int fd, char* data, std::size_t capacity, bool& at_end) {
    const std::int64_t filled = read_fully(fd, data, capacity, Interruption::Checked);
    if (filled < 0) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not read plaintext input."));
    }
    at_end = static_cast<std::size_t>(filled) < capacity;
    return static_cast<std::size_t>(filled);
}

// A new owner-only file in the workspace: O_EXCL never reuses or follows
// anything already there.
void stage_chunk(Workspace& workspace, const QString& name, const char* data, std::size_t size) {
    const Descriptor file(workspace.create_file(QFile::encodeName(name), O_WRONLY | O_EXCL));
    if (file.get() < 0 || ::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0 || !write_all(file.get(), data, size)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not stage encrypted chunk."));
    }
}

QString file_key_source(KeyType type) {
    switch (type) {
    case KeyType::RootKey: return text_of(format::k_root_key_source);
    case KeyType::ScopeKey: return text_of(format::k_scope_key_source);
    default: return text_of(format::k_public_share_key_source);
    }
}

// A directory opens for reading but is no input; pipes, FIFOs and devices are.
void open_input(const QString& path, Descriptor& input) {
    const QByteArray native = QFile::encodeName(path);
    input.reset(native.isEmpty() ? -1 : ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (input.get() < 0 || ::fstat(input.get(), &status) != 0 || S_ISDIR(status.st_mode)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not open plaintext input."));
    }
}

// The request's UUID, else the key file's deterministic one, else a new one.
QString chosen_uuid(const QString& requested, const QString& deterministic) {
    return !requested.isEmpty() ? requested : !deterministic.isEmpty() ? deterministic : random_uuid();
}

// A key file's fixed value, where it has one, else as many random bytes as
// that value holds.
template <std::size_t Size>
QByteArray fixed_or_random(bool fixed, const std::array<unsigned char, Size>& value) {
    return fixed ? copy_of(value.data(), value.size()) : random_bytes(static_cast<int>(Size));
}

void choose_file_key(const KeyFile& key, QByteArray& file_key) {
    if (key.type == KeyType::DirectContentKey) {
        file_key = copy_of(key.key.data(), key.key.size());
    } else {
        file_key = fixed_or_random(key.has_deterministic_content_key, key.deterministic_content_key);
    }
}

// The random values the wraps and the metadata need, drawn with the file key
// and the UUIDs before the workspace exists: libsodium ends the process when a
// draw fails, and then nothing may have been made. Each is empty where its key
// type does not use it.
struct WrapDraws {
    // One for each Vault Intake seal, the file key's and the metadata key's.
    QByteArray file_key_seal_nonce;
    QByteArray metadata_key_seal_nonce;
    // Root, scope and public share keys.
    QByteArray wrap_nonce;
    QByteArray metadata_nonce;
};

// In the order the package's values are drawn; a deterministic field, where
// the key file has one, stands in for its draw. A Vault Intake metadata key is
// drawn here too, into the caller's wiped `metadata_key`.
WrapDraws draw_wrap_values(const KeyFile& key, QByteArray& metadata_key) {
    WrapDraws drawn;
    switch (key.type) {
    case KeyType::DirectContentKey: break;
    case KeyType::VaultIntakeKey:
        metadata_key = fixed_or_random(key.has_deterministic_metadata_key, key.deterministic_metadata_key);
        drawn.file_key_seal_nonce = random_bytes(format::k_xchacha_nonce_bytes);
        drawn.metadata_key_seal_nonce = random_bytes(format::k_xchacha_nonce_bytes);
        break;
    default: drawn.wrap_nonce = fixed_or_random(key.has_deterministic_wrap_nonce, key.deterministic_wrap_nonce); break;
    }
    drawn.metadata_nonce = fixed_or_random(key.has_deterministic_metadata_nonce, key.deterministic_metadata_nonce);
    return drawn;
}

// The plaintext as staged. The digest stays open until the protected
// metadata takes it.
struct Staging {
    std::vector<ChunkSource> chunks;
    std::uint64_t plain_total = 0;
    std::uint64_t cipher_total = 0;
    Sha256 plaintext_hash;
};

// Reads the input once, in chunk-sized pieces, and stages each piece
// encrypted in the workspace before the next is read.
void stage_plaintext(int input, Workspace& workspace, const QByteArray& file_key, const QByteArray& object_bytes,
                     Staging& staging) {
    // One buffer for every piece; each is encrypted in place, so no
    // plaintext survives its chunk, and the last one is wiped on the way out.
    QByteArray buffer(static_cast<qsizetype>(format::k_chunk_plaintext_bytes + format::k_aead_tag_bytes),
                      Qt::Uninitialized);
    const ScopedByteArrayCleanse buffer_cleanup(buffer);
    ChunkCipher cipher(file_key, object_bytes);
    for (std::uint64_t index = 0;; ++index) {
        bool at_end = false;
        const std::size_t piece = fill_piece(input, buffer.data(), format::k_chunk_plaintext_bytes, at_end);
        // An exact multiple of the chunk size ends without an empty chunk;
        // an empty input still gets its one 16-byte chunk.
        if (piece == 0 && !staging.chunks.empty()) {
            break;
        }
        staging.plaintext_hash.update(buffer.constData(), piece);
        staging.plain_total = add_or_fail(staging.plain_total, piece, QStringLiteral("Plaintext total overflows."));
        staging.cipher_total = add_or_fail(staging.cipher_total, piece + format::k_aead_tag_bytes,
                                           QStringLiteral("Ciphertext total overflows."));
        cipher.seal(index, buffer.data(), piece, buffer.data() + piece);

        ChunkSource chunk;
        chunk.directory = workspace.descriptor();
        chunk.path = chunk_file_name(index);
        chunk.size = piece + format::k_aead_tag_bytes;
        stage_chunk(workspace, chunk.path, buffer.constData(), static_cast<std::size_t>(chunk.size));
        chunk.crc32 = jorvel::jfv::crc32(QByteArrayView(buffer.constData(), static_cast<qsizetype>(chunk.size)));
        staging.chunks.push_back(chunk);
        if (at_end) {
            break;
        }
    }
}

// The two wrapped-file-key entries as written; both empty for a direct
// content key.
struct WrappedFileKeyEntries {
    QByteArray ciphertext;
    QByteArray tag;
};

// Wraps the file key as the key type requires and fills the wrap record and
// the metadata's key slots; every slot left alone keeps its zero or empty
// value, which is what that wrap writes there. A wrapping key also gives the
// metadata key here; a Vault Intake key's was drawn before staging, and a
// direct content key's comes later, from the file key.
WrappedFileKeyEntries wrap_file_key(const KeyFile& key, const QByteArray& file_key, const WrapDraws& drawn,
                                    Manifest& manifest, QByteArray& metadata_key) {
    Manifest::FileKeyWrap& wrap = manifest.file_key_wrap;
    Manifest::Metadata& metadata = manifest.metadata;
    WrappedFileKeyEntries wrapped;
    switch (key.type) {
    case KeyType::DirectContentKey:
        wrap.key_source = text_of(format::k_direct_content_key);
        wrap.algorithm = wrap.key_source;
        metadata.key_source = wrap.key_source;
        break;
    case KeyType::VaultIntakeKey: {
        if (key.intake_public_key.size() != format::k_intake_public_key_bytes || key.recipient_key_version == 0) {
            fail(ErrorCategory::InvalidInvocation,
                 QStringLiteral("Vault Intake encryption requires an ML-KEM-768 public key."));
        }
        const QByteArray sealed_file_key = intake_seal(key.intake_public_key, file_key, drawn.file_key_seal_nonce);
        wrapped.ciphertext = sealed_file_key.first(sealed_file_key.size() - format::k_aead_tag_bytes);
        wrapped.tag = sealed_file_key.last(format::k_aead_tag_bytes);
        metadata.wrapped_key = b64url(intake_seal(key.intake_public_key, metadata_key, drawn.metadata_key_seal_nonce));
        wrap.key_source = text_of(format::k_vault_intake_source);
        wrap.algorithm = text_of(format::k_intake_wrap_algorithm);
        wrap.version = format::k_intake_wrap_version;
        wrap.recipient_key_version = key.recipient_key_version;
        metadata.key_source = text_of(format::k_vault_intake_source);
        metadata.wrap_algorithm = format::k_intake_metadata_wrap_algorithm;
        metadata.recipient_key_version = key.recipient_key_version;
        break;
    }
    default: {
        QByteArray wrapping_key = copy_of(key.key.data(), key.key.size());
        const ScopedByteArrayCleanse wrapping_key_cleanup(wrapping_key);
        const QByteArray sealed_file_key = xchacha_wrap(wrapping_key, drawn.wrap_nonce, file_key);
        wrapped.ciphertext = sealed_file_key.first(sealed_file_key.size() - format::k_aead_tag_bytes);
        wrapped.tag = sealed_file_key.last(format::k_aead_tag_bytes);
        metadata_key = key.has_deterministic_metadata_key
                           ? copy_of(key.deterministic_metadata_key.data(), key.deterministic_metadata_key.size())
                           : hkdf32(key.key, format_label(format::k_metadata_key_label));
        wrap.key_source = file_key_source(key.type);
        wrap.algorithm = text_of(format::k_xchacha_wrap_algorithm);
        wrap.nonce = b64url(drawn.wrap_nonce);
        wrap.version = format::k_xchacha_wrap_version;
        metadata.key_source = text_of(format::k_root_or_scope_key_source);
        break;
    }
    }
    return wrapped;
}

// The sealed protected metadata and the plaintext digest it carries.
struct SealedMetadata {
    AesGcmSealed envelope;
    QString plaintext_sha256;
};

// Builds the protected metadata and seals it under the metadata key, which a
// direct content key derives only now; fills the metadata nonce slot.
SealedMetadata seal_metadata(const EncryptRequest& request, const KeyFile& key, const QByteArray& file_key,
                             const QString& object_uuid, const QString& vault_uuid, Sha256& plaintext_hash,
                             const QByteArray& metadata_nonce, QByteArray& metadata_key, Manifest::Metadata& metadata) {
    if (key.type == KeyType::DirectContentKey) {
        metadata_key = key.has_deterministic_metadata_key
                           ? copy_of(key.deterministic_metadata_key.data(), key.deterministic_metadata_key.size())
                           : hkdf32(file_key, format_label(format::k_metadata_key_label));
    }

    const QString display_name = !request.display_name.isEmpty() ? request.display_name
                                                                 : QFileInfo(request.input_path).fileName();
    if (display_name.isEmpty() || display_name.contains(QChar(u'\0'))) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Protected metadata name is invalid."));
    }
    SealedMetadata sealed;
    sealed.plaintext_sha256 = plaintext_hash.finish_hex();

    // Exactly the members this system writes; none of the optional commitments.
    ProtectedMetadata document;
    document.format_id.set(text_of(format::k_format_id));
    document.format_version.set(format::k_format_version);
    document.metadata_schema_version.set(format::k_metadata_schema_version);
    document.name.set(display_name);
    document.object_uuid.set(object_uuid);
    document.plaintext_sha256.set(sealed.plaintext_sha256);
    QByteArray protected_metadata = protected_metadata_text(document);
    const ScopedByteArrayCleanse protected_metadata_cleanup(protected_metadata);
    if (protected_metadata.size() > format::k_metadata_ciphertext_maximum_bytes) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Protected metadata exceeds the V1 limit."));
    }

    const QByteArray aad = metadata_aad(format::k_metadata_aad_v2, vault_uuid, object_uuid, request.parent_object_uuid,
                                        request.object_kind, format::k_new_object_generation,
                                        format::k_metadata_schema_version);
    sealed.envelope = aes_gcm_seal(metadata_key, metadata_nonce, aad, protected_metadata);
    metadata.nonce = b64url(metadata_nonce);
    return sealed;
}

// The canonical manifest text and the tag over the staged chunks.
struct ManifestEntries {
    QByteArray text;
    QByteArray tag;
};

// Tags the staged layout, then completes the record around the wrap and
// metadata slots already filled and serialises it.
ManifestEntries build_manifest(const EncryptRequest& request, const QByteArray& file_key, const QString& object_uuid,
                               const QString& vault_uuid, const Staging& staging, Manifest& manifest) {
    ManifestEntries built;
    std::vector<std::uint64_t> sizes;
    sizes.reserve(staging.chunks.size());
    for (const ChunkSource& chunk : staging.chunks) {
        sizes.push_back(chunk.size);
    }
    built.tag = manifest_tag(file_key, object_uuid, staging.plain_total, format::k_chunk_plaintext_bytes, sizes);

    Manifest::Metadata& metadata = manifest.metadata;
    manifest.chunk_count = staging.chunks.size();
    manifest.chunk_plaintext_size = format::k_chunk_plaintext_bytes;
    manifest.content_encryption_algorithm = text_of(format::k_content_encryption_algorithm);
    manifest.format_id = text_of(format::k_format_id);
    manifest.format_version = format::k_format_version;
    metadata.aad_algorithm = format::k_metadata_aad_v2;
    metadata.generation = format::k_new_object_generation;
    metadata.key_version = format::k_new_object_key_version;
    metadata.object_kind = request.object_kind;
    metadata.parent_object_uuid = request.parent_object_uuid;
    metadata.schema_version = format::k_metadata_schema_version;
    metadata.vault_uuid = vault_uuid;
    manifest.object_uuid = object_uuid;
    manifest.package_id = text_of(format::k_package_id);
    manifest.package_version = format::k_package_version;
    manifest.total_ciphertext_size = staging.cipher_total;
    manifest.total_plaintext_size = staging.plain_total;
    built.text = canonical_text(manifest);
    return built;
}

} // namespace

PackageInfo VaultVerification::encrypt(const EncryptRequest& request, const KeyFile& key) {
    if (key.type == KeyType::VaultContentVerificationKey) {
        fail(ErrorCategory::InvalidInvocation,
             QStringLiteral("Export keys cannot be used for full-package encryption."));
    }
    // Held to the end: the package is checked, created and published in the
    // one directory opened here.
    const OutputLocation output(request.output_path);
    validate_output_target(output, request.overwrite, QStringLiteral("Could not create package output."));
    Descriptor input;
    open_input(request.input_path, input);

    const QString object_uuid = chosen_uuid(request.object_uuid, key.deterministic_object_uuid);
    const QString vault_uuid = chosen_uuid(request.vault_uuid, key.deterministic_vault_uuid);
    const QByteArray object_bytes = uuid_bytes(object_uuid);
    (void)uuid_bytes(vault_uuid);

    QByteArray file_key;
    const ScopedByteArrayCleanse file_key_cleanup(file_key);
    choose_file_key(key, file_key);
    QByteArray metadata_key;
    const ScopedByteArrayCleanse metadata_key_cleanup(metadata_key);
    const WrapDraws drawn = draw_wrap_values(key, metadata_key);

    // An unresolvable TMPDIR reads as "", which would stage at the root.
    Workspace workspace;
    if (!workspace.create(QDir::tempPath(), "jorvelfile-encrypt-")) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not create secure encryption workspace."));
    }
    Staging staging;
    stage_plaintext(input.get(), workspace, file_key, object_bytes, staging);
    // Read in full: its descriptor is not held while the package is written.
    input.reset();

    // The whole input is staged before the key type is examined.
    Manifest manifest;
    const WrappedFileKeyEntries wrapped = wrap_file_key(key, file_key, drawn, manifest, metadata_key);
    const SealedMetadata sealed = seal_metadata(request, key, file_key, object_uuid, vault_uuid, staging.plaintext_hash,
                                                drawn.metadata_nonce, metadata_key, manifest.metadata);
    const ManifestEntries built = build_manifest(request, file_key, object_uuid, vault_uuid, staging, manifest);

    const QList<JfvArchiveWriteEntry> entries =
        package_entries(built.text, sealed.envelope.ciphertext, sealed.envelope.tag, wrapped.ciphertext, wrapped.tag,
                        staging.chunks, built.tag, QStringLiteral("Could not read staged encrypted chunk."));

    // Container errors leave unconverted: they report as unexpected failures.
    const QString package_sha256 = write_package(output, request.overwrite, entries, ContainerErrors::Unconverted);

    PackageInfo result = info(manifest);
    result.plaintext_sha256 = sealed.plaintext_sha256;
    result.package_sha256 = package_sha256;
    return result;
}

} // namespace jf::verification
