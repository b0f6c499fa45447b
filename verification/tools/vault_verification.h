#pragma once

// The vault package engine: key files, the result and request records, and the
// operations that inspect, verify, decrypt, encrypt and assemble packages.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

namespace jf::verification {

enum class KeyType : std::uint32_t {
    DirectContentKey = 0,
    RootKey = 1,
    ScopeKey = 2,
    PublicShareKey = 3,
    VaultIntakeKey = 4,
    VaultContentVerificationKey = 5,
};

// A loaded key file. It holds key material, so it is never copied and it wipes
// every secret member when destroyed. Moving hands the bytes over and wipes the
// source, so at most one live object ever holds them.
struct KeyFile {
    KeyFile() = default;
    KeyFile(KeyFile&& other) noexcept;
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;
    KeyFile& operator=(KeyFile&&) = delete;
    ~KeyFile();

    KeyType type = KeyType::DirectContentKey;
    std::array<unsigned char, 32> key{};
    bool has_key = false;

    // Export key: the content key stays in its base64url text form.
    QByteArray export_content_key_b64url;
    QString export_object_uuid;
    QString export_package_sha256;
    std::uint64_t export_observed_object_version = 0;

    // Vault Intake: ML-KEM-768 public key (1184 bytes) and private key (64-byte
    // seed or 2400 bytes); either may be empty.
    QByteArray intake_public_key;
    QByteArray intake_private_key;
    std::uint64_t recipient_key_version = 0;

    // Fixture values for reproducible encryption.
    std::array<unsigned char, 32> deterministic_content_key{};
    std::array<unsigned char, 32> deterministic_metadata_key{};
    std::array<unsigned char, 12> deterministic_metadata_nonce{};
    std::array<unsigned char, 24> deterministic_wrap_nonce{};
    bool has_deterministic_content_key = false;
    bool has_deterministic_metadata_key = false;
    bool has_deterministic_metadata_nonce = false;
    bool has_deterministic_wrap_nonce = false;
    QString deterministic_object_uuid;
    QString deterministic_vault_uuid;
    bool deterministic = false;
};

// The result of every engine operation. Digests are 64 lower-case hex digits or
// empty when not computed.
struct PackageInfo {
    QString object_uuid;
    QString vault_uuid;
    std::uint64_t chunk_count = 0;
    std::uint64_t total_plaintext_size = 0;
    std::uint64_t total_ciphertext_size = 0;
    QString plaintext_sha256;
    QString package_sha256;
    // The manifest's full integer: a version such as 2^32 must never read as 0.
    std::uint64_t format_version = 1;
    bool structural_manifest_authenticated = true;
    bool content_only = false;
    std::uint64_t observed_object_version = 0;
};

struct EncryptRequest {
    QString input_path;
    QString output_path;
    QString object_uuid;
    QString vault_uuid;
    QString parent_object_uuid;
    QString object_kind = QStringLiteral("file");
    QString display_name;
    bool overwrite = false;
};

struct CaptureAssemblyRequest {
    QString manifest_path;
    QString chunks_directory;
    QString output_path;
    bool overwrite = false;
};

// Stateless: every operation takes its inputs by reference and returns a value.
// Every failure is a VerificationError.
class VaultVerification {
public:
    // Any key type, export keys included.
    static KeyFile load_key_file(const QString& path);
    // Export keys only.
    static KeyFile load_export_key_file(const QString& path);

    // Loads the package without a key; any format version, no opt-in needed.
    static PackageInfo inspect(const QString& package_path);

    static PackageInfo verify_package(const QString& package_path, const KeyFile& key, bool allow_legacy_v0);
    static PackageInfo decrypt(const QString& package_path, const KeyFile& key, const QString& output_path,
                               bool overwrite, bool allow_legacy_v0);

    static PackageInfo verify_export(const QString& package_path, const KeyFile& key);
    static PackageInfo decrypt_export(const QString& package_path, const KeyFile& key, const QString& output_path);

    static PackageInfo encrypt(const EncryptRequest& request, const KeyFile& key);
    static PackageInfo assemble_capture(const CaptureAssemblyRequest& request);
};

} // namespace jf::verification
