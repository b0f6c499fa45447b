#pragma once

// Private to the engine: the cryptographic constructions of the vault format,
// shared by the encrypting and the verifying side so both build the same bytes.
// Every function is stateless, takes and returns byte arrays, and raises
// VerificationError through `fail`; the chunk cipher alone keeps a key
// schedule, so that a package of many chunks sets its key once.

#include "openssl_owner.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace jf::verification {

// The bytes of a fixed text of the format (no terminator): the integrity
// labels for HKDF info and AADs, the names the manifest tag binds.
QByteArray format_label(std::string_view label);

// One-shot HMAC-SHA-256; 32 bytes. IoFailed "HMAC-SHA-256 failed.".
QByteArray hmac(const QByteArray& key, const QByteArray& data);

// HKDF-SHA-256 with a salt of 32 zero bytes and one 32-byte output block.
QByteArray hkdf32(const QByteArray& key, const QByteArray& info);
QByteArray hkdf32(const std::array<unsigned char, 32>& key, const QByteArray& info);

// 4 zero bytes || u64 index, big-endian.
QByteArray chunk_nonce(std::uint64_t index);

// chunk label || 16 object-UUID bytes || u64 index: 45 bytes.
QByteArray chunk_aad(const QByteArray& uuid, std::uint64_t index);

// The metadata envelope's AAD. The object UUID is bound only with algorithm 2;
// every other algorithm value selects the version-1 label. Integers are written
// as signed decimal text of the full 64-bit value, so values above 2^31 never
// collide with small ones.
QByteArray metadata_aad(std::int64_t algorithm, const QString& vault, const QString& object, const QString& parent,
                        const QString& kind, std::int64_t generation, std::int64_t schema);

// u16 big-endian byte count || value. PackageStructureInvalid
// "Manifest string is too long." above 65535 bytes.
void append_string(QByteArray& target, const QByteArray& value);

// The bytes the manifest tag authenticates. PackageStructureInvalid
// "Manifest ciphertext size overflows." when the entry sizes do not sum in
// 64 bits, and the UUID errors of `uuid_bytes`. Every size must be at least 16.
QByteArray manifest_tag_input(const QString& object_uuid, std::uint64_t plain_total, std::uint64_t chunk_plaintext_size,
                              std::span<const std::uint64_t> serialized_sizes);

// HMAC-SHA-256 of manifest_tag_input under hkdf32(file_key, manifest-key label).
QByteArray manifest_tag(const QByteArray& file_key, const QString& object_uuid, std::uint64_t plain_total,
                        std::uint64_t chunk_plaintext_size, std::span<const std::uint64_t> serialized_sizes);

// An AES-256-GCM ciphertext and its 16-byte tag, apart as a package stores
// them: what sealing gives and what opening takes.
struct AesGcmSealed {
    QByteArray ciphertext;
    QByteArray tag;
};

// AES-256-GCM in one update. "Invalid AEAD input." (PackageStructureInvalid)
// unless the key is 32 bytes, the nonce 12, the opening tag 16 and the data at
// most 2^31-1 bytes; IoFailed "Could not allocate AES-GCM context.", "AES-GCM
// initialization failed.", "AES-GCM AAD failed." and, sealing, "AES-GCM tag
// failed."; any cipher failure on the data reads "Authentication failed.".
// Opening returns the plaintext only after the tag verified; partial output is
// wiped on every failure.
AesGcmSealed aes_gcm_seal(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                          const QByteArray& plaintext);
QByteArray aes_gcm_open(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                        const AesGcmSealed& sealed);

// AES-256-GCM over one chunk, in place, under the file key, the chunk's nonce
// and the chunk AAD of the object, with the messages of aes_gcm_seal and
// aes_gcm_open. One key schedule serves every chunk.
class ChunkCipher {
public:
    ChunkCipher(const QByteArray& file_key, const QByteArray& object_uuid_bytes);
    ChunkCipher(const ChunkCipher&) = delete;
    ChunkCipher& operator=(const ChunkCipher&) = delete;

    // Decrypts `size` bytes in place against the 16-byte `tag`; when the tag
    // does not verify, the bytes are wiped before "Authentication failed.".
    void open(std::uint64_t index, char* data, std::size_t size, const char* tag);
    // Encrypts `size` bytes in place and writes the 16-byte tag.
    void seal(std::uint64_t index, char* data, std::size_t size, char* tag);

private:
    enum class Direction { Open, Seal };
    void start(Direction direction, std::uint64_t index, std::size_t size);

    std::unique_ptr<EVP_CIPHER_CTX, jorvel::vault::OpenSslFree> context_;
    QByteArray object_uuid_bytes_;
};

// IETF XChaCha20-Poly1305 with additional data; the sealed form is
// ciphertext || 16-byte tag. A key other than 32 bytes or a nonce other than
// 24 is refused like a failed operation, never read past its end.
QByteArray xchacha_encrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                           const QByteArray& plain);
QByteArray xchacha_decrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                           const QByteArray& cipher);

// The key wrap: XChaCha20-Poly1305 without additional data.
// Wrap: IoFailed "Key wrapping failed."; unwrap: "Authentication failed.".
QByteArray xchacha_wrap(const QByteArray& wrap, const QByteArray& nonce, const QByteArray& plain);
QByteArray xchacha_unwrap(const QByteArray& wrap, const QByteArray& nonce, const QByteArray& cipher);

// Vault Intake wrap: ML-KEM-768 ciphertext (1088) || nonce (24) || XChaCha20-
// Poly1305 wrap of the 32-byte payload under the shared secret (48), the
// format's 1160 sealed bytes.
QByteArray intake_seal(const QByteArray& public_key, const QByteArray& plaintext);
// The same with the XChaCha20-Poly1305 nonce drawn by the caller beforehand
// (24 bytes, else "Key wrapping failed."); the encapsulation still draws its
// own randomness inside OpenSSL.
QByteArray intake_seal(const QByteArray& public_key, const QByteArray& plaintext, const QByteArray& nonce);
// After the 1160-byte length check every failure, a private key of the wrong
// length included, reads "Authentication failed.".
QByteArray intake_unseal(const QByteArray& private_key, const QByteArray& sealed);

} // namespace jf::verification
