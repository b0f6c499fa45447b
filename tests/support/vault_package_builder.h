#pragma once

// Builds vault packages (format 1, and legacy format 0) for tests with real
// cryptography, through the engine's own constructions (AES-256-GCM chunks and
// metadata envelope, HKDF metadata keys, the manifest tag, the
// XChaCha20-Poly1305 key wrap and the ML-KEM-768 Vault Intake seal), plus the
// key file that opens them and the export key file of a built package.
//
// Use: fill a VaultPackageSpec, call build(), damage the result with the free
// edit functions below, then pack() or write_package(). Every edit keeps the
// container valid (entries are re-packed with their sizes and CRC-32 by the
// container writer), so each damage reaches the engine check it aims at.
// For large packages, write_streamed_package() encrypts chunk by chunk while
// the container is written and never holds more than two chunks.

#include "vault_verification.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace jfv_test {

// Which private key a Vault Intake key file carries, and whether it also holds
// the public key.
enum class IntakeKeyFile { SeedAndPublic, Seed, Private, PrivateAndPublic, PublicOnly };

// Every value a package is made of. The defaults are fixed, so two builds of
// the same spec give the same bytes (a Vault Intake seal draws fresh
// randomness unless `intake_seal_seed` is set).
struct VaultPackageSpec {
    // The key file's type; it selects the file-key wrap. An export key is
    // refused: export keys are made from built packages (export_key_of).
    jf::verification::KeyType key_type = jf::verification::KeyType::DirectContentKey;
    QByteArray plaintext;
    // 0 builds a legacy package: the manifest says 0, "manifest/tag.bin" is
    // empty and the protected metadata has no format 1 commitment fields. Any
    // other value builds the format 1 layout with that version in the manifest.
    std::uint64_t format_version = 1;
    // Format 1 verifies 1024 and 33554432, format 0 33554432 and 134217728;
    // any other positive size builds (and is refused).
    std::uint64_t chunk_plaintext_size = 1024;
    QString display_name = QStringLiteral("plain.bin");
    // Both must be canonical here (chunks are encrypted under the object
    // UUID's bytes); damage them afterwards with set_manifest_member.
    QString object_uuid = QStringLiteral("0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f");
    QString vault_uuid = QStringLiteral("11111111-2222-4333-8444-555555555555");
    QString parent_object_uuid;
    QString object_kind = QStringLiteral("file");

    // The key file's 32-byte key: the file key itself for a direct content key,
    // else the root, scope or public share key that wraps the file key.
    QByteArray key = QByteArray(32, '\x4b');
    // The file key of every wrapped kind (ignored for a direct content key,
    // but still written into the key file's deterministic fields).
    QByteArray content_key = QByteArray(32, '\x63');
    // When set, the metadata key (and written into the key file's deterministic
    // fields, where format 1 verification takes it for the "direct-content-key"
    // and "root-or-scope-key" sources; format 0 verification never does, so
    // there a set key makes an envelope that does not open). When empty it is
    // derived as encryption derives it; for the "vault-intake" source a fixed
    // default is used.
    QByteArray metadata_key;
    QByteArray metadata_nonce = QByteArray(12, '\x6e');
    QByteArray wrap_nonce = QByteArray(24, '\x77');

    // Vault Intake: the ML-KEM-768 key pair comes from this 64-byte seed.
    QByteArray intake_seed = QByteArray(64, '\x5d');
    std::uint64_t recipient_key_version = 1;
    IntakeKeyFile intake_key_file = IntakeKeyFile::SeedAndPublic;
    // Empty: each seal draws fresh randomness, as encryption does. Set: the
    // encapsulation message and the wrap nonce are derived from it, so Vault
    // Intake packages are reproducible too.
    QByteArray intake_seal_seed;

    // "direct-content-key", "root-or-scope-key", "vault-intake" or any other
    // text; empty means the source that encryption writes for `key_type`.
    QString metadata_key_source;

    // Write the key file's `deterministic` object (content key, fixture chunk
    // size, metadata key when set, metadata nonce, UUIDs, wrap nonce).
    bool deterministic_key_fields = true;
};

// A built package: its entries in package order, with what the edit functions
// need to re-encrypt, re-tag and re-serialise it. Nothing here is secret
// beyond test keys.
struct VaultPackage {
    QList<std::pair<QString, QByteArray>> entries;
    // What "jfv.json" was serialised from (compact, members sorted).
    QJsonObject manifest;
    // The plaintext of the metadata envelope.
    QByteArray protected_metadata;
    QByteArray key_file;
    QByteArray file_key;
    QByteArray metadata_key;
    QByteArray metadata_nonce;
    // Lower-case hex SHA-256 of the plaintext.
    QString plaintext_sha256;

    // The bytes of an entry; throws std::out_of_range when there is none.
    const QByteArray& entry(const QString& name) const;
    // Number of chunk entries.
    int chunk_count() const;
};

// The key file JSON (canonical compact: members sorted, base64url without
// padding) that opens packages built from `spec`.
QByteArray key_file_json(const VaultPackageSpec& spec);
// Writes a key file with mode 0600 whatever the umask (an existing file is
// truncated and restricted too); throws std::runtime_error on failure.
void write_key_file(const QString& path, const QByteArray& text);

// The ML-KEM-768 public key of `spec.intake_seed`.
QByteArray intake_public_key(const VaultPackageSpec& spec);

// The protected metadata exactly as encryption writes it.
QByteArray protected_metadata_text(const QString& name, const QString& object_uuid, const QString& plaintext_sha256);
// The protected metadata of a legacy package: the same without `format_id`
// and `format_version`, which format 0 forbids.
QByteArray legacy_protected_metadata_text(const QString& name, const QString& object_uuid,
                                          const QString& plaintext_sha256);

VaultPackage build(const VaultPackageSpec& spec);

// ---- Damage -----------------------------------------------------------------
// Whether an edit also recomputes "manifest/tag.bin" from the file key, the
// manifest's `object_uuid` and `chunk_plaintext_size` and the chunk entries'
// sizes (the inputs the verifier uses).
enum class Retag { No, Yes };

// Sets one manifest member, "name" or "object.name" (inside `file_key_wrap`
// or `metadata`), to any JSON value; QJsonValue::Undefined removes it.
// "jfv.json" is re-serialised compactly with sorted members, so it stays
// canonical while its member set and types are the expected ones.
void set_manifest_member(VaultPackage& package, const QString& path, const QJsonValue& value, Retag retag = Retag::No);
// On a legacy package this makes the empty entry a 32-byte one, which the
// loader refuses.
void recompute_manifest_tag(VaultPackage& package);
// Sets `chunk_count` and both totals from the chunk entries.
void match_manifest_to_chunks(VaultPackage& package, Retag retag = Retag::No);

// Replaces the protected metadata with any text and re-encrypts it under the
// package's metadata key and nonce, with the metadata AAD of the current
// manifest values.
void set_protected_metadata(VaultPackage& package, const QByteArray& text);
// Sets one member of the protected metadata (QJsonValue::Undefined removes
// it); the object is re-serialised compactly with sorted members, which for
// the template's members is the template's order.
void set_protected_member(VaultPackage& package, const QString& name, const QJsonValue& value);
// Re-encrypts the current protected metadata, e.g. after editing an AAD value
// of the manifest.
void reseal_metadata(VaultPackage& package);

void set_entry(VaultPackage& package, const QString& name, const QByteArray& bytes);
// XORs one byte of an entry with `mask`.
void flip_byte(VaultPackage& package, const QString& name, qsizetype offset, char mask = 0x01);
// Inserts an entry before position `index` of the entry list (the end when
// index is the list's size); for layout damage.
void insert_entry(VaultPackage& package, qsizetype index, const QString& name, const QByteArray& bytes);
void remove_entry(VaultPackage& package, const QString& name);

// The entry name of chunk `index`.
QString chunk_name(std::uint64_t index);
// Swaps the contents of two chunk entries; the names stay in order.
void swap_chunks(VaultPackage& package, int first, int second);
// Removes a chunk entry and renumbers the later ones, so the names stay
// consecutive.
void drop_chunk(VaultPackage& package, int index);
// Adds a chunk entry after the last one.
void append_chunk(VaultPackage& package, const QByteArray& bytes);
// Chunk `index` of `plaintext` encrypted under the package's file key and
// object UUID: ciphertext || 16-byte tag.
QByteArray encrypt_chunk(const VaultPackage& package, std::uint64_t index, const QByteArray& plaintext);

// The container bytes; every entry with its size and CRC-32 recomputed.
QByteArray pack(const VaultPackage& package);
// Writes pack() with mode 0600; throws std::runtime_error on failure.
void write_package(const VaultPackage& package, const QString& path);

// ---- Export keys --------------------------------------------------------------
// What an export key file says; edit any value to make a key for something else.
struct ExportKey {
    QByteArray content_key;
    QString object_uuid;
    // Lower-case hex SHA-256 of the package file.
    QString package_sha256;
    std::uint64_t observed_object_version = 1;
    QString verification_scope = QStringLiteral("content-and-layout");
};
// The export key of a package as it stands now: its file key, its manifest's
// `object_uuid` and the SHA-256 of pack(package), so take it after damaging.
ExportKey export_key_of(const VaultPackage& package, std::uint64_t observed_object_version = 1);
// The export key file JSON (canonical compact, the content key in base64url).
QByteArray export_key_file_json(const ExportKey& key);

// ---- Streaming --------------------------------------------------------------
// A plaintext read by offset, so it can be read twice: once to hash it and
// declare each chunk's CRC-32 before the container is written, and once while
// each chunk is encrypted again inside its entry producer.
struct PlaintextSource {
    std::uint64_t size = 0;
    // Fills `length` bytes from `offset`; false on a read failure.
    std::function<bool(std::uint64_t offset, char* data, std::size_t length)> read;
};
// A regular file, read with pread; throws std::runtime_error when it cannot
// be opened.
PlaintextSource file_plaintext(const QString& path);
// `fill` writes bytes [offset, offset + length) of the generated plaintext.
PlaintextSource generated_plaintext(std::uint64_t size,
                                    std::function<void(std::uint64_t offset, char* data, std::size_t length)> fill);

struct StreamedPackage {
    QString plaintext_sha256;
    std::uint64_t chunk_count = 0;
    QByteArray key_file;
};
// The package of `spec` (its `plaintext` ignored) over `source`, written to
// `path` with mode 0600; the same bytes as write_package(build(spec)) for the
// same plaintext. A partial file is removed when writing fails.
StreamedPackage write_streamed_package(const VaultPackageSpec& spec, const PlaintextSource& source,
                                       const QString& path);

} // namespace jfv_test
