/*
 * Provides the engine's cryptographic building blocks: HMAC-SHA-256 and a one-block HKDF,
 * AES-256-GCM for whole buffers and for chunks encrypted in place, XChaCha20-Poly1305 for key
 * wrapping, and ML-KEM-768 sealing of 32-byte keys. Nonces, associated data and the manifest tag
 * input are built from big-endian integers and 16-bit length-prefixed strings, so sealing and
 * checking produce the same bytes. The manifest tag is an HMAC under a key that hkdf32 derives
 * from the file key. A ChunkCipher keeps one GCM context keyed once, and each open or seal resets
 * its nonce and AAD from the chunk index. Buffers holding keys, shared secrets or plaintext are
 * wiped on the failure paths, and every error leaves through fail with a category.
 */
#include "vault_crypto.h"

#include "ml_kem_768.h"
#include "secret_cleanup.h"
#include "vault_format_v1_constants.h"
#include "vault_internal.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace jf::verification {
namespace {

namespace mlkem = jorvel::vault::ml_kem_768;
using jorvel::vault::OpenSslFree;

constexpr int k_key_bytes = format::k_file_key_bytes;
constexpr int k_gcm_nonce_bytes = format::k_aes_gcm_nonce_bytes;
constexpr int k_xchacha_nonce_bytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr int k_xchacha_tag_bytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// These checks fail the build if the libsodium and ML-KEM sizes ever drift from the format
// constants the package layout is written against.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == k_key_bytes);
static_assert(k_xchacha_nonce_bytes == format::k_xchacha_nonce_bytes &&
              k_xchacha_tag_bytes == format::k_aead_tag_bytes);
// The sealed intake blob is exactly KEM ciphertext, XChaCha nonce, the wrapped 32-byte key and its
// tag, in that order, which is the layout seal_to builds and intake_unseal slices.
static_assert(mlkem::k_ciphertext_bytes + k_xchacha_nonce_bytes + k_key_bytes + k_xchacha_tag_bytes ==
              static_cast<std::size_t>(format::k_intake_sealed_bytes));
static_assert(mlkem::k_public_key_bytes == static_cast<std::size_t>(format::k_intake_public_key_bytes));
static_assert(mlkem::k_private_key_bytes == static_cast<std::size_t>(format::k_intake_private_key_bytes));
static_assert(mlkem::k_seed_bytes == static_cast<std::size_t>(format::k_intake_seed_bytes));

// A fixed array that is wiped when it leaves scope, whatever the path.
template <std::size_t N>
struct WipedArray {
    // Zero-initialised, so a path that leaves early never wipes or exposes stale stack bytes.
    std::array<unsigned char, N> bytes{};
    WipedArray() = default;
    // Copying is deleted so no second, unwiped copy of the secret can exist.
    WipedArray(const WipedArray&) = delete;
    WipedArray& operator=(const WipedArray&) = delete;
    ~WipedArray() { secure_cleanse(bytes); }
    unsigned char* data() noexcept { return bytes.data(); }
};

// Views Qt's char storage as the unsigned bytes OpenSSL and libsodium expect; the const overload
// is for inputs only.
const unsigned char* bytes_of(const QByteArray& value) noexcept {
    return reinterpret_cast<const unsigned char*>(value.constData());
}

// Writable view; calling data() on a shared QByteArray detaches it first, so writes go to this
// buffer alone.
unsigned char* bytes_of(QByteArray& value) { return reinterpret_cast<unsigned char*>(value.data()); }

// Big-endian: 0x0102 appends 01 then 02.
void append_u16(QByteArray& target, std::uint16_t value) {
    target.append(static_cast<char>(value >> 8));
    target.append(static_cast<char>(value & 0xFF));
}

// Most significant byte first, so 1 appends 00 00 00 01.
void append_u32(QByteArray& target, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        target.append(static_cast<char>((value >> shift) & 0xFF));
    }
}

// Eight big-endian bytes, the width every index and size in the manifest and chunk layouts uses.
void append_u64(QByteArray& target, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        target.append(static_cast<char>((value >> shift) & 0xFF));
    }
}

// The ML-KEM module cannot link the engine; before each use it is handed the
// one wiping routine, so its workspaces are wiped and counted like every
// other secret.
void mlkem_ready() noexcept { mlkem::set_wipe_routine(&secure_cleanse_memory); }

// The one initialisation of an AES-256-GCM context, sealing or opening: the
// cipher, the 12-byte nonce length, the key and the nonce, which a chunk
// cipher leaves out here and sets for each chunk.
void aes_gcm_init(EVP_CIPHER_CTX* context, bool sealing, const QByteArray& key, const unsigned char* nonce) {
    // EVP_CipherInit_ex takes 1 for encryption and 0 for decryption.
    const int encrypt = sealing ? 1 : 0;
    if (EVP_CipherInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, k_gcm_nonce_bytes, nullptr) != 1 ||
        EVP_CipherInit_ex(context, nullptr, nullptr, bytes_of(key), nonce, encrypt) != 1) {
        fail(ErrorCategory::IoFailed, QStringLiteral("AES-GCM initialization failed."));
    }
}

} // namespace

// Copies exactly the label's bytes, with no terminating NUL, so labels go into AAD and MAC input
// at their literal length.
QByteArray format_label(std::string_view label) {
    return QByteArray(label.data(), static_cast<qsizetype>(label.size()));
}

QByteArray hmac(const QByteArray& key, const QByteArray& data) {
    // The digest buffer holds MAC output and is wiped when the function returns or throws.
    WipedArray<EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    // A key longer than INT_MAX cannot be passed to HMAC's int length, and any output other than
    // 32 bytes is treated as failure, so callers can rely on exactly 32 bytes.
    if (key.size() > INT_MAX ||
        HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()), bytes_of(data),
             static_cast<std::size_t>(data.size()), digest.data(), &length) == nullptr ||
        length != 32) {
        fail(ErrorCategory::IoFailed, QStringLiteral("HMAC-SHA-256 failed."));
    }
    return QByteArray(reinterpret_cast<const char*>(digest.data()), 32);
}

// HKDF-SHA-256 with a salt of 32 zero bytes: extract gives PRK = HMAC(zeros, key), and one expand
// block T(1) = HMAC(PRK, info || 0x01) gives the 32-byte output, so no second block is ever
// computed.
QByteArray hkdf32(const QByteArray& key, const QByteArray& info) {
    QByteArray prk = hmac(QByteArray(32, '\0'), key);
    // The PRK is as secret as the input key and is wiped on return.
    ScopedByteArrayCleanse prk_guard(prk);
    QByteArray block;
    block.reserve(info.size() + 1);
    block.append(info);
    block.append('\x01');
    return hmac(prk, block);
}

// Copies the fixed array into a QByteArray for the main overload; the copy is wiped on exit.
QByteArray hkdf32(const std::array<unsigned char, 32>& key, const QByteArray& info) {
    QByteArray copy(reinterpret_cast<const char*>(key.data()), 32);
    ScopedByteArrayCleanse copy_guard(copy);
    return hkdf32(copy, info);
}

// Twelve bytes, four zero bytes then the big-endian index, so index 1 gives 00 00 00 00 00 00 00
// 00 00 00 00 01 and each chunk of a file gets a distinct nonce.
QByteArray chunk_nonce(std::uint64_t index) {
    QByteArray nonce;
    nonce.reserve(k_gcm_nonce_bytes);
    append_u32(nonce, 0);
    append_u64(nonce, index);
    return nonce;
}

// The AAD binds a chunk to its object and position: the chunk label, the object's UUID bytes, then
// the 64-bit index, so moving a chunk to another index or object fails authentication.
QByteArray chunk_aad(const QByteArray& uuid, std::uint64_t index) {
    QByteArray aad;
    aad.reserve(static_cast<qsizetype>(format::k_chunk_label.size()) + uuid.size() + 8);
    aad.append(format_label(format::k_chunk_label));
    aad.append(uuid);
    append_u64(aad, index);
    return aad;
}

QByteArray metadata_aad(std::int64_t algorithm, const QString& vault, const QString& object, const QString& parent,
                        const QString& kind, std::int64_t generation, std::int64_t schema) {
    // Only the v2 algorithm value binds the object UUID; any other value gets the v1 layout
    // without it.
    const bool binds_object = algorithm == format::k_metadata_aad_v2;
    QByteArray aad = format_label(binds_object ? format::k_metadata_aad_v2_label : format::k_metadata_aad_v1_label);
    // NUL separators keep fields apart: vault "ab" with parent "c" encodes differently from vault
    // "a" with parent "bc".
    aad.append('\0');
    aad.append(vault.toUtf8());
    aad.append('\0');
    if (binds_object) {
        aad.append(object.toUtf8());
        aad.append('\0');
    }
    aad.append(parent.toUtf8());
    aad.append('\0');
    aad.append(kind.toUtf8());
    aad.append('\0');
    // Numbers go in as decimal ASCII, so generation 7 is the single byte '7'.
    aad.append(QByteArray::number(static_cast<qint64>(generation)));
    aad.append('\0');
    aad.append(QByteArray::number(static_cast<qint64>(schema)));
    return aad;
}

// Two-byte big-endian length, then the bytes: "abc" becomes 00 03 61 62 63; a value over 65535
// cannot fit the prefix and is refused.
void append_string(QByteArray& target, const QByteArray& value) {
    if (value.size() > 65535) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Manifest string is too long."));
    }
    append_u16(target, static_cast<std::uint16_t>(value.size()));
    target.append(value);
}

// The reserve estimate counts each string's 2-byte prefix, the format version, 16 UUID bytes, four
// 64-bit header fields and 24 bytes per chunk.
QByteArray manifest_tag_input(const QString& object_uuid, std::uint64_t plain_total, std::uint64_t chunk_plaintext_size,
                              std::span<const std::uint64_t> serialized_sizes) {
    QByteArray input;
    input.reserve(static_cast<qsizetype>(2 + format::k_manifest_tag_label.size() + 2 + format::k_format_id.size() + 4 +
                                         2 + format::k_content_encryption_algorithm.size() + 2 +
                                         format::k_chunk_nonce_scheme.size() + 16 + 4 * 8 +
                                         24 * serialized_sizes.size()));
    append_string(input, format_label(format::k_manifest_tag_label));
    append_string(input, format_label(format::k_format_id));
    append_u32(input, static_cast<std::uint32_t>(format::k_format_version));
    append_string(input, format_label(format::k_content_encryption_algorithm));
    append_string(input, format_label(format::k_chunk_nonce_scheme));
    // uuid_bytes also refuses a UUID that is not canonical lowercase v4, so only canonical UUIDs
    // reach the tag.
    input.append(uuid_bytes(object_uuid));
    append_u64(input, plain_total);

    // A wrapped total would let two different layouts authenticate alike.
    std::uint64_t cipher_total = 0;
    for (const std::uint64_t size : serialized_sizes) {
        if (size > UINT64_MAX - cipher_total) {
            fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Manifest ciphertext size overflows."));
        }
        cipher_total += size;
    }
    // After the plaintext total come the ciphertext total, the chunk plaintext size and the chunk
    // count, all 64-bit big-endian.
    append_u64(input, cipher_total);
    append_u64(input, chunk_plaintext_size);
    append_u64(input, static_cast<std::uint64_t>(serialized_sizes.size()));
    std::uint64_t index = 0;
    // Each chunk adds its index, its plaintext size (serialized size less the tag) and its
    // serialized size, so with three chunks of 1040 serialized bytes and 16-byte tags each entry
    // is index, 1024, 1040.
    for (const std::uint64_t size : serialized_sizes) {
        append_u64(input, index);
        append_u64(input, size - format::k_aead_tag_bytes);
        append_u64(input, size);
        ++index;
    }
    return input;
}

// The MAC key is derived with the manifest label, so the tag key differs from the file key itself.
QByteArray manifest_tag(const QByteArray& file_key, const QString& object_uuid, std::uint64_t plain_total,
                        std::uint64_t chunk_plaintext_size, std::span<const std::uint64_t> serialized_sizes) {
    const QByteArray input = manifest_tag_input(object_uuid, plain_total, chunk_plaintext_size, serialized_sizes);
    QByteArray manifest_key = hkdf32(file_key, format_label(format::k_manifest_key_label));
    ScopedByteArrayCleanse manifest_key_guard(manifest_key);
    return hmac(manifest_key, input);
}

AesGcmSealed aes_gcm_seal(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                          const QByteArray& plaintext) {
    // OpenSSL lengths are int, so plaintext beyond INT_MAX is refused before any work.
    if (key.size() != k_key_bytes || nonce.size() != k_gcm_nonce_bytes || plaintext.size() > INT_MAX) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Invalid AEAD input."));
    }
    const std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree> context(EVP_CIPHER_CTX_new());
    if (!context) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not allocate AES-GCM context."));
    }
    // Sized once; the spare block takes the (always empty) final output.
    AesGcmSealed sealed{QByteArray(plaintext.size() + format::k_aead_tag_bytes, Qt::Uninitialized),
                        QByteArray(format::k_aead_tag_bytes, Qt::Uninitialized)};
    // Wipes the ciphertext buffer on any failure; released once the tag has been read.
    ScopedByteArrayCleanse ciphertext_guard(sealed.ciphertext);
    EVP_CIPHER_CTX* ctx = context.get();
    aes_gcm_init(ctx, true, key, bytes_of(nonce));
    int length = 0;
    // AAD is fed with a null output pointer, which GCM takes as authenticated-only input; empty
    // AAD skips the call.
    if (!aad.isEmpty() && (aad.size() > INT_MAX || EVP_EncryptUpdate(ctx, nullptr, &length, bytes_of(aad),
                                                                     static_cast<int>(aad.size())) != 1)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("AES-GCM AAD failed."));
    }
    int produced = 0;
    if (!plaintext.isEmpty()) {
        if (EVP_EncryptUpdate(ctx, bytes_of(sealed.ciphertext), &length, bytes_of(plaintext),
                              static_cast<int>(plaintext.size())) != 1) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        produced = length;
    }
    // GCM is a stream mode, so produced equals the plaintext size and the final call writes
    // nothing; it is still needed before the tag can be read.
    if (EVP_EncryptFinal_ex(ctx, bytes_of(sealed.ciphertext) + produced, &length) != 1) {
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
    }
    produced += length;
    // The tag is only available after EncryptFinal.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, format::k_aead_tag_bytes, bytes_of(sealed.tag)) != 1) {
        fail(ErrorCategory::IoFailed, QStringLiteral("AES-GCM tag failed."));
    }
    // Trims the spare tag-sized space, leaving ciphertext the same length as the plaintext.
    sealed.ciphertext.resize(produced);
    ciphertext_guard.release();
    return sealed;
}

QByteArray aes_gcm_open(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                        const AesGcmSealed& sealed) {
    // A tag of the wrong length is refused here, before OpenSSL would be asked to check it.
    if (key.size() != k_key_bytes || nonce.size() != k_gcm_nonce_bytes ||
        sealed.tag.size() != format::k_aead_tag_bytes || sealed.ciphertext.size() > INT_MAX) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Invalid AEAD input."));
    }
    const std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree> context(EVP_CIPHER_CTX_new());
    if (!context) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not allocate AES-GCM context."));
    }
    // Sized once; the spare block takes the (always empty) final output. Not
    // one unauthenticated byte leaves: the guard wipes it on every failure.
    QByteArray plaintext(sealed.ciphertext.size() + format::k_aead_tag_bytes, Qt::Uninitialized);
    ScopedByteArrayCleanse plaintext_guard(plaintext);
    EVP_CIPHER_CTX* ctx = context.get();
    // Same cipher, nonce length, key and nonce as sealing, in decrypt mode.
    aes_gcm_init(ctx, false, key, bytes_of(nonce));
    int length = 0;
    if (!aad.isEmpty() && (aad.size() > INT_MAX || EVP_DecryptUpdate(ctx, nullptr, &length, bytes_of(aad),
                                                                     static_cast<int>(aad.size())) != 1)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("AES-GCM AAD failed."));
    }
    int produced = 0;
    // An empty ciphertext skips the update; the tag still authenticates the AAD alone.
    if (!sealed.ciphertext.isEmpty()) {
        if (EVP_DecryptUpdate(ctx, bytes_of(plaintext), &length, bytes_of(sealed.ciphertext),
                              static_cast<int>(sealed.ciphertext.size())) != 1) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        produced = length;
    }
    // The tag is set only for the check; OpenSSL does not modify it.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, format::k_aead_tag_bytes,
                            const_cast<char*>(sealed.tag.constData())) != 1 ||
        EVP_DecryptFinal_ex(ctx, bytes_of(plaintext) + produced, &length) != 1) {
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
    }
    // Only reached after DecryptFinal has accepted the tag, so the released plaintext is
    // authenticated.
    plaintext.resize(produced + length);
    plaintext_guard.release();
    return plaintext;
}

// The UUID bytes are kept for the AAD of every chunk this cipher handles.
ChunkCipher::ChunkCipher(const QByteArray& file_key, const QByteArray& object_uuid_bytes)
    : object_uuid_bytes_(object_uuid_bytes) {
    if (file_key.size() != k_key_bytes) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Invalid AEAD input."));
    }
    context_.reset(EVP_CIPHER_CTX_new());
    if (!context_) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not allocate AES-GCM context."));
    }
    // The key schedule is set once; each chunk only sets its nonce.
    aes_gcm_init(context_.get(), false, file_key, nullptr);
}

// Called first by open and by seal; re-initialising with only a nonce and a direction keeps the
// key schedule and GCM state starts afresh for the chunk.
void ChunkCipher::start(Direction direction, std::uint64_t index, std::size_t size) {
    if (size > INT_MAX) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Invalid AEAD input."));
    }
    const QByteArray nonce = chunk_nonce(index);
    const QByteArray aad = chunk_aad(object_uuid_bytes_, index);
    if (EVP_CipherInit_ex(context_.get(), nullptr, nullptr, nullptr, bytes_of(nonce),
                          direction == Direction::Seal ? 1 : 0) != 1) {
        fail(ErrorCategory::IoFailed, QStringLiteral("AES-GCM initialization failed."));
    }
    int length = 0;
    // The chunk AAD must go in before any data; a null output pointer marks it as
    // authenticated-only input.
    if (EVP_CipherUpdate(context_.get(), nullptr, &length, bytes_of(aad), static_cast<int>(aad.size())) != 1) {
        fail(ErrorCategory::IoFailed, QStringLiteral("AES-GCM AAD failed."));
    }
}

// Decrypts in place: data holds ciphertext on entry and plaintext on success; tag must point to
// the tag-length bytes of the stored tag.
void ChunkCipher::open(std::uint64_t index, char* data, std::size_t size, const char* tag) {
    start(Direction::Open, index, size);
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    int length = 0;
    // OpenSSL only reads the tag. Decrypted bytes whose tag failed are
    // wiped before the error leaves.
    if ((size > 0 && EVP_CipherUpdate(context_.get(), bytes, &length, bytes, static_cast<int>(size)) != 1) ||
        EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_SET_TAG, format::k_aead_tag_bytes, const_cast<char*>(tag)) !=
            1 ||
        EVP_CipherFinal_ex(context_.get(), bytes + length, &length) != 1) {
        // Decrypted bytes whose tag did not verify are wiped before the error leaves.
        secure_cleanse_memory(data, size);
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
    }
}

// Encrypts in place and writes the tag through tag, which must have room for the tag length.
void ChunkCipher::seal(std::uint64_t index, char* data, std::size_t size, char* tag) {
    start(Direction::Seal, index, size);
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    int length = 0;
    // Half-encrypted bytes are still part plaintext: wiped before the error leaves.
    if ((size > 0 && EVP_CipherUpdate(context_.get(), bytes, &length, bytes, static_cast<int>(size)) != 1) ||
        EVP_CipherFinal_ex(context_.get(), bytes + length, &length) != 1) {
        secure_cleanse_memory(data, size);
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
    }
    // The tag is read only after CipherFinal; if that fails the buffer is wiped, since the caller
    // cannot use the chunk.
    if (EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_GET_TAG, format::k_aead_tag_bytes, tag) != 1) {
        secure_cleanse_memory(data, size);
        fail(ErrorCategory::IoFailed, QStringLiteral("AES-GCM tag failed."));
    }
}

// Output is the ciphertext followed by the Poly1305 tag, so a 32-byte key wraps to 48 bytes.
QByteArray xchacha_encrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                           const QByteArray& plain) {
    sodium_ready();
    // Wrong key or nonce sizes are reported as a wrapping failure, not a format error.
    if (key.size() != k_key_bytes || nonce.size() != k_xchacha_nonce_bytes) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Key wrapping failed."));
    }
    // Partial output never leaves a failed operation.
    QByteArray output(plain.size() + k_xchacha_tag_bytes, Qt::Uninitialized);
    ScopedByteArrayCleanse output_guard(output);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            bytes_of(output), &length, bytes_of(plain), static_cast<unsigned long long>(plain.size()), bytes_of(aad),
            static_cast<unsigned long long>(aad.size()), nullptr, bytes_of(nonce), bytes_of(key)) != 0 ||
        length != static_cast<unsigned long long>(output.size())) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Key wrapping failed."));
    }
    output_guard.release();
    return output;
}

QByteArray xchacha_decrypt(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                           const QByteArray& cipher) {
    sodium_ready();
    // Any input that cannot hold a tag, or a wrong key or nonce size, gives the same
    // authentication failure as a bad tag.
    if (cipher.size() < k_xchacha_tag_bytes || key.size() != k_key_bytes || nonce.size() != k_xchacha_nonce_bytes) {
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
    }
    QByteArray output(cipher.size() - k_xchacha_tag_bytes, Qt::Uninitialized);
    ScopedByteArrayCleanse output_guard(output);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            bytes_of(output), &length, nullptr, bytes_of(cipher), static_cast<unsigned long long>(cipher.size()),
            bytes_of(aad), static_cast<unsigned long long>(aad.size()), bytes_of(nonce), bytes_of(key)) != 0 ||
        length != static_cast<unsigned long long>(output.size())) {
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
    }
    output_guard.release();
    return output;
}

// Key wraps authenticate no extra data.
QByteArray xchacha_wrap(const QByteArray& wrap, const QByteArray& nonce, const QByteArray& plain) {
    return xchacha_encrypt(wrap, nonce, QByteArray(), plain);
}

QByteArray xchacha_unwrap(const QByteArray& wrap, const QByteArray& nonce, const QByteArray& cipher) {
    return xchacha_decrypt(wrap, nonce, QByteArray(), cipher);
}

namespace {

// With no nonce given, a fresh one is drawn once the encapsulation succeeded.
QByteArray seal_to(const QByteArray& public_key, const QByteArray& plaintext, const QByteArray* given_nonce) {
    // The wipe routine is installed before any ML-KEM call that might use a workspace.
    mlkem_ready();
    if (plaintext.size() != k_key_bytes) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Vault Intake wraps require a 32-byte key."));
    }
    if (public_key.size() != static_cast<qsizetype>(mlkem::k_public_key_bytes)) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("ML-KEM-768 public key has an invalid length."));
    }
    // The public key's encoding is checked before encapsulation.
    if (!mlkem::public_key_is_valid(bytes_of(public_key))) {
        fail(ErrorCategory::UnsupportedFormat, QStringLiteral("ML-KEM-768 is unavailable in this OpenSSL build."));
    }
    QByteArray sealed(static_cast<qsizetype>(mlkem::k_ciphertext_bytes), Qt::Uninitialized);
    QByteArray shared_secret(static_cast<qsizetype>(mlkem::k_shared_secret_bytes), Qt::Uninitialized);
    ScopedByteArrayCleanse shared_secret_guard(shared_secret);
    if (!mlkem::encapsulate(bytes_of(public_key), bytes_of(sealed), bytes_of(shared_secret))) {
        fail(ErrorCategory::UnsupportedFormat, QStringLiteral("ML-KEM-768 encapsulation failed."));
    }
    const QByteArray nonce = given_nonce != nullptr ? *given_nonce : random_bytes(k_xchacha_nonce_bytes);
    // The KEM shared secret is used directly as the XChaCha key that wraps the 32-byte plaintext
    // key.
    const QByteArray wrapped = xchacha_wrap(shared_secret, nonce, plaintext);
    // Appends nonce then wrap after the KEM ciphertext; the reserve matches the total the static
    // assert fixes, so no reallocation happens.
    sealed.reserve(format::k_intake_sealed_bytes);
    sealed.append(nonce);
    sealed.append(wrapped);
    return sealed;
}

} // namespace

// Draws a random nonce; the overload below takes one from the caller and is otherwise the same.
QByteArray intake_seal(const QByteArray& public_key, const QByteArray& plaintext) {
    return seal_to(public_key, plaintext, nullptr);
}

QByteArray intake_seal(const QByteArray& public_key, const QByteArray& plaintext, const QByteArray& nonce) {
    return seal_to(public_key, plaintext, &nonce);
}

QByteArray intake_unseal(const QByteArray& private_key, const QByteArray& sealed) {
    // The total length is checked outside the try, so a wrong-length blob stays a structure error
    // rather than becoming an authentication failure.
    if (sealed.size() != format::k_intake_sealed_bytes) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Vault Intake wrapped key has an invalid length."));
    }
    mlkem_ready();
    // A key that does not fit the package must reveal nothing beyond
    // "Authentication failed.", whichever step refused it.
    try {
        const auto size = static_cast<std::size_t>(private_key.size());
        // Two key forms are accepted: a full decapsulation key, or the shorter seed that
        // keypair_from_seed expands into one.
        if (size != mlkem::k_private_key_bytes && size != mlkem::k_seed_bytes) {
            fail(ErrorCategory::InvalidInvocation, QStringLiteral("ML-KEM-768 private key has an invalid length."));
        }
        WipedArray<mlkem::k_private_key_bytes> decapsulation_key;
        if (size == mlkem::k_seed_bytes) {
            WipedArray<mlkem::k_seed_bytes> seed;
            std::copy_n(bytes_of(private_key), mlkem::k_seed_bytes, seed.data());
            // The public key derived from the seed is not used here; only the decapsulation key
            // goes on.
            std::array<unsigned char, mlkem::k_public_key_bytes> public_key{};
            if (!mlkem::keypair_from_seed(seed.data(), public_key.data(), decapsulation_key.data())) {
                fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
            }
        } else {
            std::copy_n(bytes_of(private_key), mlkem::k_private_key_bytes, decapsulation_key.data());
            // Imported as a key pair: a coefficient of q or more in s or in
            // the embedded ek is refused, not silently reduced.
            if (!mlkem::key_pair_is_valid(decapsulation_key.data())) {
                fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
            }
        }
        QByteArray shared_secret(static_cast<qsizetype>(mlkem::k_shared_secret_bytes), Qt::Uninitialized);
        ScopedByteArrayCleanse shared_secret_guard(shared_secret);
        if (!mlkem::decapsulate(decapsulation_key.data(), bytes_of(sealed), bytes_of(shared_secret))) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        constexpr auto nonce_offset = static_cast<qsizetype>(mlkem::k_ciphertext_bytes);
        // For ML-KEM-768's 1088-byte ciphertext and XChaCha's 24-byte nonce, the nonce sits at
        // bytes 1088 to 1111 and the wrapped key runs from 1112 to the end.
        constexpr qsizetype wrap_offset = nonce_offset + k_xchacha_nonce_bytes;
        QByteArray key =
            xchacha_unwrap(shared_secret, sealed.mid(nonce_offset, k_xchacha_nonce_bytes), sealed.mid(wrap_offset));
        ScopedByteArrayCleanse key_guard(key);
        // A wrapped key that opens but is not 32 bytes is refused like a bad tag.
        if (key.size() != k_key_bytes) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        key_guard.release();
        return key;
    } catch (const VerificationError& error) {
        // Structure errors pass unchanged; every other category, the invalid-length key included,
        // becomes the single authentication failure.
        if (error.category() == ErrorCategory::PackageStructureInvalid) {
            throw;
        }
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
    }
}

} // namespace jf::verification
