#pragma once

// The vault package engine: key files, the result and request records, and the
// operations that inspect, verify, decrypt, encrypt and assemble packages.

#include "vault_format_v1_constants.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

namespace jf::verification {

class Descriptor;

enum class KeyType : std::uint32_t {
    DirectContentKey = 0,
    RootKey = 1,
    ScopeKey = 2,
    PublicShareKey = 3,
    VaultIntakeKey = 4,
    VaultContentVerificationKey = 5,
};

// Every member of a loaded key file. The key material is grouped first; all
// of it, and the flags that say it is present, are wiped by the key file's
// destructor and by a move out of it.
struct KeyFileFields {
    KeyType type = KeyType::DirectContentKey;

    // ---- Key material (wiped) ----
    std::array<unsigned char, 32> key{};
    // Export key: the content key stays in its base64url text form.
    QByteArray export_content_key_b64url;
    // Vault Intake: ML-KEM-768 public key (1184 bytes) and private key (64-byte
    // seed or 2400 bytes); either may be empty.
    QByteArray intake_public_key;
    QByteArray intake_private_key;
    // Fixture values for reproducible encryption.
    std::array<unsigned char, 32> deterministic_content_key{};
    std::array<unsigned char, 32> deterministic_metadata_key{};
    std::array<unsigned char, jorvel::vault::format_v1::k_aes_gcm_nonce_bytes> deterministic_metadata_nonce{};
    std::array<unsigned char, jorvel::vault::format_v1::k_xchacha_nonce_bytes> deterministic_wrap_nonce{};
    // ---- Presence flags (cleared with the material) ----
    bool has_key = false;
    bool has_deterministic_content_key = false;
    bool has_deterministic_metadata_key = false;
    bool has_deterministic_metadata_nonce = false;
    bool has_deterministic_wrap_nonce = false;
    bool deterministic = false;
    std::uint64_t recipient_key_version = 0;

    // ---- Public facts ----
    QString export_object_uuid;
    QString export_package_sha256;
    std::uint64_t export_observed_object_version = 0;
    QString deterministic_object_uuid;
    QString deterministic_vault_uuid;
};

// A loaded key file. It holds key material, so it is never copied and it wipes
// every secret member when destroyed. Moving hands every member over (the
// fields' own move, so none can be forgotten) and wipes the source, so at
// most one live object ever holds the bytes.
struct KeyFile : KeyFileFields {
    KeyFile() = default;
    KeyFile(KeyFile&& other) noexcept;
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;
    KeyFile& operator=(KeyFile&&) = delete;
    ~KeyFile();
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
    QString object_kind =
        QString::fromLatin1(jorvel::vault::format_v1::k_object_kind_file.data(),
                            static_cast<qsizetype>(jorvel::vault::format_v1::k_object_kind_file.size()));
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
// Every failure is a VerificationError; the first failing check wins, in the
// order given here. After any failure the operation's workspace is gone, no
// output has appeared and an existing output is unchanged. Reading a package
// always goes through a private snapshot in a workspace under the temporary
// directory, removed when the operation returns.
class VaultVerification {
public:
    // Opens the file without following a link and requires a regular,
    // owner-only file of 1 to 65536 bytes holding canonical compact JSON of
    // exactly one key-file shape; any key type, export keys included. A
    // failed load wipes whatever it had decoded.
    static KeyFile load_key_file(const QString& path);
    // The same, but only an export key is accepted.
    static KeyFile load_export_key_file(const QString& path);
    // Both for the entry `name` of the directory open as `directory`, with
    // the same checks: a key file reached through a descriptor, never through
    // a path that only procfs could give.
    static KeyFile load_key_file(int directory, const QByteArray& name);
    static KeyFile load_export_key_file(int directory, const QByteArray& name);

    // Snapshot, container, layout and canonical manifest, without a key; any
    // format version, no opt-in needed. Nothing is authenticated.
    static PackageInfo inspect(const QString& package_path);

    // Refuses an export key (before anything is read), loads the package,
    // then verifies it by format: format 0 only with `allow_legacy_v0`, any
    // version but 0 and 1 refused. Every chunk is decrypted and authenticated
    // in order and the plaintext digest compared; nothing is written.
    static PackageInfo verify_package(const QString& package_path, const KeyFile& key, bool allow_legacy_v0);
    // Refuses an export key, checks the output target, loads, then verifies
    // as verify_package while the plaintext grows in an owner-only hidden
    // file beside the destination. Without `overwrite` the target is checked
    // again and the file is published by a rename that never replaces
    // anything; with it, an owner-only save file replaces the target by
    // rename. The plaintext appears only after the whole package verified;
    // a partial one that cannot be removed is reported as CleanupFailed.
    static PackageInfo decrypt(const QString& package_path, const KeyFile& key, const QString& output_path,
                               bool overwrite, bool allow_legacy_v0);

    // Requires a complete export key (before anything is read), refuses any
    // package but the one the key names by its digest (before the container
    // is read), then checks content and layout only. The result is
    // content-only: metadata, wrapped key and object version are not proved.
    static PackageInfo verify_export(const QString& package_path, const KeyFile& key);
    // verify_export's checks, then the output target (an existing file is
    // always refused) and a plaintext published as decrypt publishes a new one.
    static PackageInfo decrypt_export(const QString& package_path, const KeyFile& key, const QString& output_path);

    // verify_package and verify_export of a package the caller has already
    // open, read-only from its start: the very file the caller looked at is
    // verified, whatever its name leads to by now. The checks and their
    // order are the same; an empty descriptor, or one on anything but a
    // regular file, fails as a package that cannot be opened. The descriptor
    // is closed once the package is captured, and `captured_package_sha256`
    // is the digest of the bytes captured from then on, failure or not: a
    // caller that reads the file again can tell whether the engine judged
    // those same bytes. It stays as it was when nothing was captured.
    static PackageInfo verify_package(Descriptor& package, const KeyFile& key, bool allow_legacy_v0,
                                      QString& captured_package_sha256);
    static PackageInfo verify_export(Descriptor& package, const KeyFile& key, QString& captured_package_sha256);

    // Refuses an export key, checks the output target, opens the input (a
    // file, pipe or device, not a directory), stages every encrypted chunk as
    // an owner-only workspace file, then writes the package into an
    // owner-only save file beside the target and publishes it (replacing only
    // with `overwrite`). The result's package digest is read back through the
    // directory the package was published in.
    static PackageInfo encrypt(const EncryptRequest& request, const KeyFile& key);
    // Checks the request, the output target, the capture manifest (bounded,
    // canonical, format 1) and the chunks directory (exactly the announced
    // chunk files, every size within bounds, the ciphertext total), then
    // writes and publishes the package as encrypt does. No key is held, so
    // the result never claims an authenticated manifest.
    static PackageInfo assemble_capture(const CaptureAssemblyRequest& request);

    // Initialises libsodium now, once per process: IoFailed "libsodium
    // initialization failed." when it cannot be. Every operation that needs
    // libsodium does this itself; a caller does it first so that it is done
    // before any operation has made a file: libsodium ends the process, rather
    // than report it, when its random source fails, its start-up included.
    static void initialize_libsodium();
};

} // namespace jf::verification
