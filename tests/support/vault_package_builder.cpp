/*
 * Builds encrypted vault verification packages for tests, either in memory with build or streamed
 * to a file with write_streamed_package. Both paths encrypt the plaintext chunk by chunk with
 * AES-256-GCM under the file key. skeleton then derives the file key wrap, the metadata key, the
 * manifest JSON, the manifest tag and the encrypted protected metadata from the spec and the chunk
 * entry sizes. A VaultPackage is an ordered list of named entries: the manifest, metadata
 * ciphertext and tag, wrapped key ciphertext and tag, the chunks, and finally the manifest tag.
 * The mutators edit that list and leave keeping the manifest, its tag and the metadata consistent
 * to the caller's Retag choice or reseal_metadata.
 */
#include "vault_package_builder.h"

#include "crc32.h"
#include "ml_kem_768.h"
#include "openssl_owner.h"
#include "vault_crypto.h"
#include "vault_format_v1_constants.h"
#include "vault_internal.h"
#include "writer.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace jfv_test {

namespace {

namespace engine = jf::verification;
namespace format = jorvel::vault::format_v1;
namespace mlkem = jorvel::vault::ml_kem_768;
using jf::verification::KeyType;

const QString k_manifest_entry = QStringLiteral("jfv.json");
const QString k_metadata_ciphertext_entry = QStringLiteral("metadata/ciphertext.bin");
const QString k_metadata_tag_entry = QStringLiteral("metadata/tag.bin");
const QString k_wrapped_ciphertext_entry = QStringLiteral("wrapped-file-key/ciphertext.bin");
const QString k_wrapped_tag_entry = QStringLiteral("wrapped-file-key/tag.bin");
const QString k_manifest_tag_entry = QStringLiteral("manifest/tag.bin");
const QString k_chunk_prefix = QStringLiteral("chunks/");

// Length of the tag appended to every chunk and split off the end of the wrapped file key. A
// chunk's plaintext length is its entry size minus this.
constexpr qsizetype k_tag_bytes = 16;

// Caller mistakes in a spec or an edit throw std::invalid_argument; system call failures below
// throw std::runtime_error with the strerror text.
[[noreturn]] void misuse(const QString& message) { throw std::invalid_argument(message.toStdString()); }

// The errno default is read when the call is made, so callers that close a descriptor first pass
// the saved value explicitly.
[[noreturn]] void system_failure(const QString& what, const QString& path, int error = errno) {
    throw std::runtime_error(
        (what + QStringLiteral(" ") + path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)))
            .toStdString());
}

QByteArray metadata_key_label() { return engine::format_label(format::k_metadata_key_label); }

bool is_chunk(const QString& name) { return name.startsWith(k_chunk_prefix); }

QString hex_sha256(const QByteArray& digest) { return QString::fromLatin1(digest.toHex()); }

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

struct IntakeKeys {
    QByteArray public_key;
    QByteArray private_key;
};

// The pair is computed from the seed alone, so key_file_json and skeleton obtain matching keys
// from the same spec. A seed of any other length is rejected before anything is generated.
IntakeKeys intake_keys(const VaultPackageSpec& spec) {
    if (spec.intake_seed.size() != static_cast<qsizetype>(mlkem::k_seed_bytes)) {
        misuse(QStringLiteral("intake_seed must be 64 bytes"));
    }
    IntakeKeys keys;
    keys.public_key.resize(static_cast<qsizetype>(mlkem::k_public_key_bytes));
    keys.private_key.resize(static_cast<qsizetype>(mlkem::k_private_key_bytes));
    if (!mlkem::keypair_from_seed(reinterpret_cast<const std::uint8_t*>(spec.intake_seed.constData()),
                                  reinterpret_cast<std::uint8_t*>(keys.public_key.data()),
                                  reinterpret_cast<std::uint8_t*>(keys.private_key.data()))) {
        throw std::runtime_error("ML-KEM-768 key generation failed");
    }
    return keys;
}

// The engine's seal, or with a seal seed the same construction with the
// encapsulation message and wrap nonce derived from it, so a test can pin it.
QByteArray seal_to_intake(const VaultPackageSpec& spec, const QByteArray& public_key, const QByteArray& payload,
                          const char* purpose) {
    // With no seal seed, the engine's intake_seal is used unchanged.
    if (spec.intake_seal_seed.isEmpty()) {
        return engine::intake_seal(public_key, payload);
    }
    // The purpose string separates the file key seal from the metadata key seal, so one seal seed
    // yields a different message and nonce for each.
    const QByteArray message = engine::hkdf32(spec.intake_seal_seed, QByteArray("test intake message ") + purpose);
    // Only the first 24 bytes of the derived value are kept, the XChaCha20 nonce length.
    const QByteArray nonce = engine::hkdf32(spec.intake_seal_seed, QByteArray("test intake nonce ") + purpose).left(24);
    QByteArray sealed(static_cast<qsizetype>(mlkem::k_ciphertext_bytes), Qt::Uninitialized);
    QByteArray shared_secret(static_cast<qsizetype>(mlkem::k_shared_secret_bytes), Qt::Uninitialized);
    if (!mlkem::encapsulate_with_message(reinterpret_cast<const std::uint8_t*>(public_key.constData()),
                                         reinterpret_cast<const std::uint8_t*>(message.constData()),
                                         reinterpret_cast<std::uint8_t*>(sealed.data()),
                                         reinterpret_cast<std::uint8_t*>(shared_secret.data()))) {
        throw std::runtime_error("ML-KEM-768 encapsulation failed");
    }
    // The sealed blob is laid out as KEM ciphertext || nonce || wrapped payload, with the wrap's
    // tag at the very end.
    sealed.append(nonce);
    sealed.append(engine::xchacha_wrap(shared_secret, nonce, payload));
    return sealed;
}

// An explicit source in the spec wins, even one that does not match the key type. Otherwise the
// key type decides, and every type not listed falls to "root-or-scope-key".
QString metadata_source(const VaultPackageSpec& spec) {
    if (!spec.metadata_key_source.isEmpty()) {
        return spec.metadata_key_source;
    }
    switch (spec.key_type) {
    case KeyType::DirectContentKey: return QStringLiteral("direct-content-key");
    case KeyType::VaultIntakeKey: return QStringLiteral("vault-intake");
    default: return QStringLiteral("root-or-scope-key");
    }
}

// A direct content key is itself the file key; for the wrapped key types the file key is
// spec.content_key, which the wrap protects.
QByteArray file_key_of(const VaultPackageSpec& spec) {
    if (spec.key_type == KeyType::VaultContentVerificationKey) {
        misuse(QStringLiteral("an export key cannot make a package"));
    }
    return spec.key_type == KeyType::DirectContentKey ? spec.key : spec.content_key;
}

// The 32 bytes the loaded key file carries as `key`: zero for a Vault Intake
// key file, which has no such member.
QByteArray key_file_key(const VaultPackageSpec& spec) {
    return spec.key_type == KeyType::VaultIntakeKey ? QByteArray(32, '\0') : spec.key;
}

// The order is: an explicit spec.metadata_key; a fixed filler for vault-intake; derivation from
// the key file's key for root-or-scope-key; and derivation from the file key for any other source
// string.
QByteArray metadata_key_of(const VaultPackageSpec& spec, const QByteArray& file_key, const QString& source) {
    if (!spec.metadata_key.isEmpty()) {
        return spec.metadata_key;
    }
    // A vault-intake metadata key is sealed to the intake public key in skeleton rather than
    // derived, so a fixed 32-byte value is enough here.
    if (source == QLatin1String("vault-intake")) {
        return QByteArray(32, '\x3c');
    }
    if (source == QLatin1String("root-or-scope-key")) {
        return engine::hkdf32(key_file_key(spec), metadata_key_label());
    }
    return engine::hkdf32(file_key, metadata_key_label());
}

// QJsonValue::toInteger gives 0 for a missing or non-integer member, so a removed manifest member
// feeds 0 into the AAD and the tag.
qint64 member_integer(const QJsonObject& object, const QString& name) { return object.value(name).toInteger(); }

// Every AAD input is read from the manifest as it currently stands, so editing one of these
// members changes the AAD used by the next encrypt_metadata.
QByteArray metadata_aad_of(const QJsonObject& manifest) {
    const QJsonObject metadata = manifest.value(QStringLiteral("metadata")).toObject();
    return engine::metadata_aad(member_integer(metadata, QStringLiteral("aad_algorithm")),
                                metadata.value(QStringLiteral("vault_uuid")).toString(),
                                manifest.value(QStringLiteral("object_uuid")).toString(),
                                metadata.value(QStringLiteral("parent_object_uuid")).toString(),
                                metadata.value(QStringLiteral("object_kind")).toString(),
                                member_integer(metadata, QStringLiteral("generation")),
                                member_integer(metadata, QStringLiteral("schema_version")));
}

// The plaintext total subtracts one tag per chunk: sizes {1040, 492} give 1024 + 476 = 1500.
// chunk_plaintext_size and object_uuid come from the manifest, so a retag after an edit covers the
// edited values.
QByteArray manifest_tag_of(const QByteArray& file_key, const QJsonObject& manifest, const QList<std::uint64_t>& sizes) {
    std::uint64_t plain_total = 0;
    for (const std::uint64_t size : sizes) {
        plain_total += size - 16;
    }
    return engine::manifest_tag(
        file_key, manifest.value(QStringLiteral("object_uuid")).toString(), plain_total,
        static_cast<std::uint64_t>(member_integer(manifest, QStringLiteral("chunk_plaintext_size"))),
        std::span<const std::uint64_t>(sizes.constData(), static_cast<std::size_t>(sizes.size())));
}

// The nonce and the AAD both depend on the chunk index and the object's UUID bytes. A 1024-byte
// piece becomes a 1040-byte entry of ciphertext followed by its tag.
QByteArray chunk_cipher(const QByteArray& file_key, const QByteArray& object_bytes, std::uint64_t index,
                        const QByteArray& plaintext) {
    const engine::AesGcmSealed sealed =
        engine::aes_gcm_seal(file_key, engine::chunk_nonce(index), engine::chunk_aad(object_bytes, index), plaintext);
    return sealed.ciphertext + sealed.tag;
}

// The search is linear and returns the first entry with the name, so a duplicate added by
// insert_entry is never found by name. A missing name throws std::out_of_range.
qsizetype index_of(const VaultPackage& package, const QString& name) {
    for (qsizetype i = 0; i < package.entries.size(); ++i) {
        if (package.entries.at(i).first == name) {
            return i;
        }
    }
    throw std::out_of_range("no entry " + name.toStdString());
}

QByteArray& bytes_of(VaultPackage& package, const QString& name) {
    return package.entries[index_of(package, name)].second;
}

// Sizes are collected in entry order from every name with the chunk prefix, whatever its index, so
// reordered, inserted or renamed chunk entries all count.
QList<std::uint64_t> chunk_sizes(const VaultPackage& package) {
    QList<std::uint64_t> sizes;
    for (const auto& [name, bytes] : package.entries) {
        if (is_chunk(name)) {
            sizes.append(static_cast<std::uint64_t>(bytes.size()));
        }
    }
    return sizes;
}

// Only the manifest entry's bytes change. The manifest tag and the metadata seal are left as they
// were.
void write_manifest_entry(VaultPackage& package) { bytes_of(package, k_manifest_entry) = compact(package.manifest); }

// Seals with the package's current metadata key, nonce and manifest-derived AAD. The same nonce is
// reused on every call, so unchanged inputs reproduce identical bytes.
void encrypt_metadata(VaultPackage& package) {
    const engine::AesGcmSealed sealed = engine::aes_gcm_seal(
        package.metadata_key, package.metadata_nonce, metadata_aad_of(package.manifest), package.protected_metadata);
    bytes_of(package, k_metadata_ciphertext_entry) = sealed.ciphertext;
    bytes_of(package, k_metadata_tag_entry) = sealed.tag;
}

// Everything but the chunk entries, for a plaintext with the given digest and
// chunk entry sizes: the five fixed entries, then "manifest/tag.bin".
VaultPackage skeleton(const VaultPackageSpec& spec, const QString& plaintext_sha256,
                      const QList<std::uint64_t>& sizes) {
    // The steps run in order: the file key and key file, the wrap, the metadata key, the manifest,
    // and the entries with the manifest tag. Metadata is encrypted last because its AAD is read
    // from the finished manifest.
    VaultPackage package;
    package.file_key = file_key_of(spec);
    package.key_file = key_file_json(spec);
    package.plaintext_sha256 = plaintext_sha256;
    package.metadata_nonce = spec.metadata_nonce;

    QJsonObject wrap;
    QByteArray wrapped;
    std::optional<IntakeKeys> intake;
    const QString source = metadata_source(spec);
    // Intake keys are needed whenever either key is sealed to the intake key. A non-intake key
    // type with an explicit "vault-intake" metadata source therefore also needs a valid
    // intake_seed.
    if (spec.key_type == KeyType::VaultIntakeKey || source == QLatin1String("vault-intake")) {
        intake = intake_keys(spec);
    }
    switch (spec.key_type) {
    case KeyType::DirectContentKey:
        wrap = {{QStringLiteral("algorithm"), QStringLiteral("direct-content-key")},
                {QStringLiteral("key_source"), QStringLiteral("direct-content-key")},
                {QStringLiteral("nonce"), QString()},
                {QStringLiteral("recipient_key_version"), 0},
                {QStringLiteral("version"), 0}};
        break;
    case KeyType::RootKey:
    case KeyType::ScopeKey:
    case KeyType::PublicShareKey: {
        // The array is indexed by the key type's distance from KeyType::RootKey, so its order
        // follows the enum's order.
        const char* sources[] = {"root-key", "scope-key", "public-share-key"};
        wrap = {{QStringLiteral("algorithm"), QStringLiteral("XChaCha20-Poly1305-IETF")},
                {QStringLiteral("key_source"),
                 QString::fromLatin1(sources[static_cast<int>(spec.key_type) - static_cast<int>(KeyType::RootKey)])},
                {QStringLiteral("nonce"), engine::b64url(spec.wrap_nonce)},
                {QStringLiteral("recipient_key_version"), 0},
                {QStringLiteral("version"), 1}};
        // The file key is wrapped under the spec's key with spec.wrap_nonce, and the same nonce is
        // written base64url-encoded in the wrap object.
        wrapped = engine::xchacha_wrap(spec.key, spec.wrap_nonce, package.file_key);
        break;
    }
    case KeyType::VaultIntakeKey:
        wrap = {{QStringLiteral("algorithm"), QStringLiteral("ML-KEM-768+XChaCha20-Poly1305")},
                {QStringLiteral("key_source"), QStringLiteral("vault-intake")},
                {QStringLiteral("nonce"), QString()},
                {QStringLiteral("recipient_key_version"), static_cast<qint64>(spec.recipient_key_version)},
                {QStringLiteral("version"), 3}};
        wrapped = seal_to_intake(spec, intake->public_key, package.file_key, "file key");
        break;
    // misuse throws, so this case never falls out of the switch with an empty wrap.
    case KeyType::VaultContentVerificationKey: misuse(QStringLiteral("an export key cannot make a package"));
    }

    package.metadata_key = metadata_key_of(spec, package.file_key, source);
    // Only an intake metadata source gets a sealed wrapped_key, a non-zero recipient_key_version
    // and wrap_algorithm 3; every other source writes an empty key and zeros.
    const bool intake_metadata = source == QLatin1String("vault-intake");
    const QString wrapped_metadata_key =
        intake_metadata ? engine::b64url(seal_to_intake(spec, intake->public_key, package.metadata_key, "metadata key"))
                        : QString();

    // For example, plaintexts of 1024 and 476 bytes give sizes 1040 and 492, a plaintext total of
    // 1500 and a ciphertext total of 1532.
    std::uint64_t plain_total = 0;
    std::uint64_t cipher_total = 0;
    for (const std::uint64_t size : sizes) {
        plain_total += size - 16;
        cipher_total += size;
    }
    const QJsonObject metadata = {
        {QStringLiteral("aad_algorithm"), 2},
        {QStringLiteral("generation"), 1},
        {QStringLiteral("key_source"), source},
        {QStringLiteral("key_version"), 1},
        {QStringLiteral("nonce"), engine::b64url(spec.metadata_nonce)},
        {QStringLiteral("object_kind"), spec.object_kind},
        {QStringLiteral("parent_object_uuid"), spec.parent_object_uuid},
        {QStringLiteral("recipient_key_version"),
         intake_metadata ? static_cast<qint64>(spec.recipient_key_version) : qint64{0}},
        {QStringLiteral("schema_version"), 1},
        {QStringLiteral("vault_uuid"), spec.vault_uuid},
        {QStringLiteral("wrap_algorithm"), intake_metadata ? 3 : 0},
        {QStringLiteral("wrapped_key"), wrapped_metadata_key},
    };
    package.manifest = {
        {QStringLiteral("chunk_count"), static_cast<qint64>(sizes.size())},
        {QStringLiteral("chunk_plaintext_size"), static_cast<qint64>(spec.chunk_plaintext_size)},
        {QStringLiteral("content_encryption_algorithm"), QStringLiteral("AES-256-GCM")},
        {QStringLiteral("file_key_wrap"), wrap},
        {QStringLiteral("format_id"), QStringLiteral("jorvelfile-vault")},
        {QStringLiteral("format_version"), static_cast<qint64>(spec.format_version)},
        {QStringLiteral("metadata"), metadata},
        {QStringLiteral("object_uuid"), spec.object_uuid},
        {QStringLiteral("package_id"), QStringLiteral("jorvelfile-verification-package")},
        {QStringLiteral("package_version"), 1},
        {QStringLiteral("total_ciphertext_size"), static_cast<qint64>(cipher_total)},
        {QStringLiteral("total_plaintext_size"), static_cast<qint64>(plain_total)},
    };

    // A format_version of 0 selects the legacy layout: an empty manifest tag entry and the legacy
    // protected metadata text.
    const bool legacy = spec.format_version == 0;
    // The direct-content-key case has no wrapped key, so both wrapped entries stay empty.
    // Otherwise the last 16 bytes of the wrap go to the tag entry and the rest to the ciphertext
    // entry; for intake, that rest includes the KEM ciphertext and nonce.
    const qsizetype wrapped_tag_bytes = wrapped.isEmpty() ? 0 : k_tag_bytes;
    package.entries = {
        {k_manifest_entry, compact(package.manifest)},
        {k_metadata_ciphertext_entry, QByteArray()},
        {k_metadata_tag_entry, QByteArray()},
        {k_wrapped_ciphertext_entry, wrapped.left(wrapped.size() - wrapped_tag_bytes)},
        {k_wrapped_tag_entry, wrapped.right(wrapped_tag_bytes)},
        // A legacy package has no manifest tag, but the entry is still there.
        {k_manifest_tag_entry, legacy ? QByteArray() : manifest_tag_of(package.file_key, package.manifest, sizes)},
    };
    package.protected_metadata =
        legacy ? legacy_protected_metadata_text(spec.display_name, spec.object_uuid, plaintext_sha256)
               : protected_metadata_text(spec.display_name, spec.object_uuid, plaintext_sha256);
    // The metadata entries were left empty above and are only filled now, after the manifest they
    // authenticate is complete.
    encrypt_metadata(package);
    return package;
}

// The CRC and size are declared before the data. The producer holds its own copy of the bytes, so
// the entry stays usable after the caller's array changes.
jorvel::jfv::JfvArchiveWriteEntry fixed_entry(const QString& name, const QByteArray& bytes) {
    jorvel::jfv::JfvArchiveWriteEntry entry;
    entry.name_utf8 = name.toUtf8();
    entry.uncompressed_size = static_cast<std::uint64_t>(bytes.size());
    entry.crc32 = jorvel::jfv::crc32(bytes);
    entry.producer = [bytes](const jorvel::jfv::JfvArchiveChunkSink& sink, QString* error) {
        return sink(bytes, error);
    };
    return entry;
}

// Creates (or truncates) a file restricted to the owner before any byte is
// written; refuses a symbolic link in the last component.
int open_private(const QString& path) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_TRUNC empties a file that already
    // exists.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        system_failure(QStringLiteral("cannot create"), path);
    }
    // The 0600 given to open only applies to a newly created file; fchmod also narrows an existing
    // file that was truncated.
    if (::fchmod(fd, 0600) != 0) {
        // errno is saved before close can overwrite it.
        const int error = errno;
        ::close(fd);
        system_failure(QStringLiteral("cannot restrict"), path, error);
    }
    return fd;
}

void write_private_file(const QString& path, const QByteArray& bytes) {
    const int fd = open_private(path);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
        // An interrupted write is retried from the same position.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write is reported as EIO instead of looping forever.
        if (written <= 0) {
            const int error = written < 0 ? errno : EIO;
            ::close(fd);
            system_failure(QStringLiteral("cannot write"), path, error);
        }
        done += written;
    }
    // A close failure is reported because a delayed write error can surface there.
    if (::close(fd) != 0) {
        system_failure(QStringLiteral("cannot close"), path);
    }
}

// Streams chunks through one reused buffer of chunk size + 16: the plaintext
// is read into it and encrypted in place, the tag written after it, so a
// gigabyte package costs no allocation per chunk. The bytes are those of the
// engine's aes_gcm_seal with the engine's chunk nonce and AAD; the streamed and
// in-memory writers are compared byte for byte by the tests.
class ChunkStream {
public:
    // The buffer holds min(chunk size, total size) plus a tag, so an empty source still gets 16
    // bytes for its tag. The context gets its cipher once here; the key and nonce are set for each
    // chunk in next.
    ChunkStream(const PlaintextSource& source, std::uint64_t chunk_size, const QByteArray& file_key,
                const QByteArray& object_bytes)
        : source_(source), chunk_size_(chunk_size), file_key_(file_key), object_bytes_(object_bytes),
          buffer_(static_cast<qsizetype>(std::min(chunk_size, source.size) + k_tag_bytes), Qt::Uninitialized),
          context_(EVP_CIPHER_CTX_new()) {
        if (!context_ || EVP_EncryptInit_ex(context_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
            file_key_.size() != 32) {
            throw std::runtime_error("cannot set up AES-256-GCM");
        }
    }

    // An empty source still yields one chunk. Otherwise the count is the ceiling of size over
    // chunk size: 2500 bytes with 1024-byte chunks give 2499 / 1024 + 1 = 3.
    std::uint64_t count() const { return source_.size == 0 ? 1 : (source_.size - 1) / chunk_size_ + 1; }

    // Chunk `index` as ciphertext || tag; valid until the next call. The
    // plaintext is passed to `plaintext` before it is encrypted.
    QByteArray next(std::uint64_t index, const std::function<void(const char*, std::size_t)>& plaintext = {}) {
        // The last chunk takes what remains: with 2500 bytes and 1024-byte chunks, index 2 gives
        // min(1024, 2500 - 2048) = 452.
        const auto length = static_cast<std::size_t>(std::min(chunk_size_, source_.size - index * chunk_size_));
        auto* data = reinterpret_cast<unsigned char*>(buffer_.data());
        // Reading is skipped for a zero-length chunk, which happens only when the source is empty.
        if (length != 0 && !source_.read(index * chunk_size_, buffer_.data(), length)) {
            throw std::runtime_error("cannot read plaintext chunk " + std::to_string(index));
        }
        // The callback sees the plaintext before the in-place encryption overwrites it; the first
        // pass uses this to hash the plaintext.
        if (plaintext) {
            plaintext(buffer_.constData(), length);
        }
        const QByteArray nonce = engine::chunk_nonce(index);
        const QByteArray aad = engine::chunk_aad(object_bytes_, index);
        int produced = 0;
        int final_bytes = 0;
        EVP_CIPHER_CTX* ctx = context_.get();
        // Re-initialising with only the key and nonce restarts GCM for this chunk while keeping
        // the cipher. The AAD goes through an update with no output, and the data is encrypted in
        // place. Final must emit nothing, and the tag is written directly after the ciphertext.
        if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(file_key_.constData()),
                               reinterpret_cast<const unsigned char*>(nonce.constData())) != 1 ||
            EVP_EncryptUpdate(ctx, nullptr, &produced, reinterpret_cast<const unsigned char*>(aad.constData()),
                              static_cast<int>(aad.size())) != 1 ||
            (length != 0 && EVP_EncryptUpdate(ctx, data, &produced, data, static_cast<int>(length)) != 1) ||
            EVP_EncryptFinal_ex(ctx, data + length, &final_bytes) != 1 || final_bytes != 0 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, k_tag_bytes, data + length) != 1) {
            throw std::runtime_error("AES-256-GCM failed on chunk " + std::to_string(index));
        }
        // fromRawData does not copy, so the result aliases buffer_. Each user must be done with
        // it, through the CRC or the sink, before calling next again.
        return QByteArray::fromRawData(buffer_.constData(), static_cast<qsizetype>(length) + k_tag_bytes);
    }

private:
    // The source, key and UUID bytes are held by reference, so they must outlive the stream;
    // write_streamed_package keeps them as locals until the writer returns.
    const PlaintextSource& source_;
    std::uint64_t chunk_size_;
    const QByteArray& file_key_;
    const QByteArray& object_bytes_;
    QByteArray buffer_;
    std::unique_ptr<EVP_CIPHER_CTX, jorvel::vault::OpenSslFree> context_;
};

} // namespace

// A missing name throws std::out_of_range from index_of.
const QByteArray& VaultPackage::entry(const QString& name) const { return entries.at(index_of(*this, name)).second; }

// Counts entries by name prefix, not the manifest's chunk_count, so it reflects edits made to the
// entry list.
int VaultPackage::chunk_count() const {
    return static_cast<int>(
        std::count_if(entries.cbegin(), entries.cend(), [](const auto& entry) { return is_chunk(entry.first); }));
}

// Writes schema_version 1 plus the members for the key type. For an intake key, the IntakeKeyFile
// shape decides whether public_key is present and whether private_key holds the seed, the expanded
// private key, or is left out.
QByteArray key_file_json(const VaultPackageSpec& spec) {
    QJsonObject key_file{{QStringLiteral("schema_version"), 1}};
    switch (spec.key_type) {
    case KeyType::DirectContentKey:
        key_file.insert(QStringLiteral("key_type"), QStringLiteral("direct-content-key"));
        key_file.insert(QStringLiteral("content_key"), engine::b64url(spec.key));
        break;
    case KeyType::RootKey:
    case KeyType::ScopeKey:
    case KeyType::PublicShareKey: {
        const char* types[] = {"root-key", "scope-key", "public-share-key"};
        key_file.insert(
            QStringLiteral("key_type"),
            QString::fromLatin1(types[static_cast<int>(spec.key_type) - static_cast<int>(KeyType::RootKey)]));
        key_file.insert(QStringLiteral("key"), engine::b64url(spec.key));
        break;
    }
    case KeyType::VaultIntakeKey: {
        key_file.insert(QStringLiteral("key_type"), QStringLiteral("vault-intake-key"));
        key_file.insert(QStringLiteral("algorithm"), QStringLiteral("ML-KEM-768"));
        key_file.insert(QStringLiteral("recipient_key_version"), static_cast<qint64>(spec.recipient_key_version));
        const IntakeKeys keys = intake_keys(spec);
        const IntakeKeyFile shape = spec.intake_key_file;
        if (shape == IntakeKeyFile::SeedAndPublic || shape == IntakeKeyFile::PrivateAndPublic ||
            shape == IntakeKeyFile::PublicOnly) {
            key_file.insert(QStringLiteral("public_key"), engine::b64url(keys.public_key));
        }
        if (shape == IntakeKeyFile::SeedAndPublic || shape == IntakeKeyFile::Seed) {
            key_file.insert(QStringLiteral("private_key"), engine::b64url(spec.intake_seed));
        } else if (shape == IntakeKeyFile::Private || shape == IntakeKeyFile::PrivateAndPublic) {
            key_file.insert(QStringLiteral("private_key"), engine::b64url(keys.private_key));
        }
        break;
    }
    case KeyType::VaultContentVerificationKey:
        misuse(QStringLiteral("export key files come from export_key_of and export_key_file_json"));
    }
    // The deterministic block records the spec's content key, nonces and UUIDs. Its
    // fixture_chunk_plaintext_size is always 1024, whatever spec.chunk_plaintext_size is.
    if (spec.deterministic_key_fields) {
        QJsonObject deterministic{
            {QStringLiteral("content_key"), engine::b64url(spec.content_key)},
            {QStringLiteral("fixture_chunk_plaintext_size"), 1024},
            {QStringLiteral("metadata_nonce"), engine::b64url(spec.metadata_nonce)},
            {QStringLiteral("object_uuid"), spec.object_uuid},
            {QStringLiteral("vault_uuid"), spec.vault_uuid},
            {QStringLiteral("wrap_nonce"), engine::b64url(spec.wrap_nonce)},
        };
        if (!spec.metadata_key.isEmpty()) {
            deterministic.insert(QStringLiteral("metadata_key"), engine::b64url(spec.metadata_key));
        }
        key_file.insert(QStringLiteral("deterministic"), deterministic);
    }
    return compact(key_file);
}

// The key file is written owner-only through open_private, like packages.
void write_key_file(const QString& path, const QByteArray& text) { write_private_file(path, text); }

QByteArray intake_public_key(const VaultPackageSpec& spec) { return intake_keys(spec).public_key; }

// Members are written in a fixed order, with each value escaped by quote_json, so the output is
// the same for the same inputs.
QByteArray protected_metadata_text(const QString& name, const QString& object_uuid, const QString& plaintext_sha256) {
    // Filled by concatenation, not by %N substitution, so a "%1" in the name
    // stays literal.
    const QString text = QStringLiteral("{\"format_id\":\"jorvelfile-vault\",\"format_version\":1,"
                                        "\"metadata_schema_version\":1,\"name\":") +
                         engine::quote_json(name) + QStringLiteral(",\"object_uuid\":") +
                         engine::quote_json(object_uuid) + QStringLiteral(",\"plaintext_sha256_hex\":") +
                         engine::quote_json(plaintext_sha256) + QLatin1Char('}');
    return text.toUtf8();
}

// The legacy text differs from the current one only by lacking format_id and format_version.
QByteArray legacy_protected_metadata_text(const QString& name, const QString& object_uuid,
                                          const QString& plaintext_sha256) {
    const QString text = QStringLiteral("{\"metadata_schema_version\":1,\"name\":") + engine::quote_json(name) +
                         QStringLiteral(",\"object_uuid\":") + engine::quote_json(object_uuid) +
                         QStringLiteral(",\"plaintext_sha256_hex\":") + engine::quote_json(plaintext_sha256) +
                         QLatin1Char('}');
    return text.toUtf8();
}

VaultPackage build(const VaultPackageSpec& spec) {
    // A zero chunk size would make the loop below never advance, so it is rejected first.
    if (spec.chunk_plaintext_size == 0) {
        misuse(QStringLiteral("chunk_plaintext_size must be positive"));
    }
    const QByteArray file_key = file_key_of(spec);
    const QByteArray object_bytes = engine::uuid_bytes(spec.object_uuid);
    const auto chunk_size = static_cast<qsizetype>(spec.chunk_plaintext_size);

    QList<QByteArray> chunks;
    qsizetype offset = 0;
    // The do-while makes sure there is at least one chunk, so an empty plaintext gives a single
    // 16-byte chunk holding only a tag.
    do {
        // For example, 2500 bytes with a chunk size of 1024 give pieces of 1024, 1024 and 452
        // bytes with indices 0, 1 and 2.
        const QByteArray piece = spec.plaintext.mid(offset, chunk_size);
        chunks.append(chunk_cipher(file_key, object_bytes, static_cast<std::uint64_t>(chunks.size()), piece));
        offset += piece.size();
    } while (offset < spec.plaintext.size());

    QList<std::uint64_t> sizes;
    for (const QByteArray& chunk : chunks) {
        sizes.append(static_cast<std::uint64_t>(chunk.size()));
    }
    VaultPackage package =
        skeleton(spec, hex_sha256(QCryptographicHash::hash(spec.plaintext, QCryptographicHash::Sha256)), sizes);
    // Chunks go at index 5 onward, after the five fixed entries; the manifest tag, which skeleton
    // placed at index 5, moves to the end.
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        package.entries.insert(5 + i, {chunk_name(static_cast<std::uint64_t>(i)), chunks.at(i)});
    }
    return package;
}

void set_manifest_member(VaultPackage& package, const QString& path, const QJsonValue& value, Retag retag) {
    const QStringList parts = path.split(QLatin1Char('.'));
    // Paths with more than one dot or an empty part, such as "a..b" or ".x", are rejected.
    if (parts.size() > 2 || parts.contains(QString())) {
        misuse(QStringLiteral("manifest member path is \"name\" or \"object.name\": ") + path);
    }
    // An undefined value removes the member, which is how a test deletes one.
    const auto assign = [&value](QJsonObject& object, const QString& name) {
        if (value.isUndefined()) {
            object.remove(name);
        } else {
            object.insert(name, value);
        }
    };
    if (parts.size() == 1) {
        assign(package.manifest, parts.at(0));
    } else {
        // QJsonObject values are copies, so the nested object is edited and inserted back. A
        // missing or non-object parent becomes a new object holding only this member.
        QJsonObject nested = package.manifest.value(parts.at(0)).toObject();
        assign(nested, parts.at(1));
        package.manifest.insert(parts.at(0), nested);
    }
    // The metadata entries are not resealed, so editing a member that feeds metadata_aad_of leaves
    // them sealed under the old AAD until reseal_metadata is called.
    write_manifest_entry(package);
    // With Retag::No the old manifest tag stays in place, so it no longer covers the edited
    // manifest.
    if (retag == Retag::Yes) {
        recompute_manifest_tag(package);
    }
}

void recompute_manifest_tag(VaultPackage& package) {
    // The tag is computed from the current chunk entries' sizes and the manifest as edited.
    bytes_of(package, k_manifest_tag_entry) = manifest_tag_of(package.file_key, package.manifest, chunk_sizes(package));
}

void match_manifest_to_chunks(VaultPackage& package, Retag retag) {
    const QList<std::uint64_t> sizes = chunk_sizes(package);
    std::uint64_t plain_total = 0;
    std::uint64_t cipher_total = 0;
    for (const std::uint64_t size : sizes) {
        // Entries shorter than a tag count as zero plaintext, so a truncated chunk cannot wrap the
        // total around.
        plain_total += size >= 16 ? size - 16 : 0;
        cipher_total += size;
    }
    package.manifest.insert(QStringLiteral("chunk_count"), static_cast<qint64>(sizes.size()));
    package.manifest.insert(QStringLiteral("total_plaintext_size"), static_cast<qint64>(plain_total));
    package.manifest.insert(QStringLiteral("total_ciphertext_size"), static_cast<qint64>(cipher_total));
    write_manifest_entry(package);
    if (retag == Retag::Yes) {
        recompute_manifest_tag(package);
    }
}

void set_protected_metadata(VaultPackage& package, const QByteArray& text) {
    package.protected_metadata = text;
    encrypt_metadata(package);
}

void set_protected_member(VaultPackage& package, const QString& name, const QJsonValue& value) {
    // Text that is not a JSON object parses to an empty object, so the result then holds only this
    // member.
    QJsonObject object = QJsonDocument::fromJson(package.protected_metadata).object();
    if (value.isUndefined()) {
        object.remove(name);
    } else {
        object.insert(name, value);
    }
    set_protected_metadata(package, compact(object));
}

void reseal_metadata(VaultPackage& package) { encrypt_metadata(package); }

void set_entry(VaultPackage& package, const QString& name, const QByteArray& bytes) { bytes_of(package, name) = bytes; }

void flip_byte(VaultPackage& package, const QString& name, qsizetype offset, char mask) {
    QByteArray& bytes = bytes_of(package, name);
    // An offset outside the entry throws instead of growing it.
    if (offset < 0 || offset >= bytes.size()) {
        throw std::out_of_range("offset outside entry " + name.toStdString());
    }
    // For example, a mask of 0x01 flips only the lowest bit of that byte.
    bytes[offset] = static_cast<char>(bytes.at(offset) ^ mask);
}

void insert_entry(VaultPackage& package, qsizetype index, const QString& name, const QByteArray& bytes) {
    // An index equal to the size appends. Duplicate names are not checked.
    if (index < 0 || index > package.entries.size()) {
        throw std::out_of_range("entry position out of range");
    }
    package.entries.insert(index, {name, bytes});
}

void remove_entry(VaultPackage& package, const QString& name) { package.entries.removeAt(index_of(package, name)); }

QString chunk_name(std::uint64_t index) { return engine::chunk_entry_name(index); }

void swap_chunks(VaultPackage& package, int first, int second) {
    // Only the contents are exchanged and the names stay, so each name now holds bytes encrypted
    // for the other index.
    std::swap(bytes_of(package, chunk_name(static_cast<std::uint64_t>(first))),
              bytes_of(package, chunk_name(static_cast<std::uint64_t>(second))));
}

void drop_chunk(VaultPackage& package, int index) {
    // The count is taken before removal. Later chunks are renamed down one index: dropping chunk 1
    // of 4 renames chunks 2 and 3 to 1 and 2. The manifest is left unchanged.
    const int count = package.chunk_count();
    remove_entry(package, chunk_name(static_cast<std::uint64_t>(index)));
    for (int later = index + 1; later < count; ++later) {
        package.entries[index_of(package, chunk_name(static_cast<std::uint64_t>(later)))].first =
            chunk_name(static_cast<std::uint64_t>(later - 1));
    }
}

void append_chunk(VaultPackage& package, const QByteArray& bytes) {
    // The new chunk goes after the last chunk-named entry or, when there is none, after the
    // wrapped tag entry.
    qsizetype last = -1;
    for (qsizetype i = 0; i < package.entries.size(); ++i) {
        if (is_chunk(package.entries.at(i).first)) {
            last = i;
        }
    }
    if (last < 0) {
        last = index_of(package, k_wrapped_tag_entry);
    }
    package.entries.insert(last + 1, {chunk_name(static_cast<std::uint64_t>(package.chunk_count())), bytes});
}

QByteArray encrypt_chunk(const VaultPackage& package, std::uint64_t index, const QByteArray& plaintext) {
    // The object UUID is read from the manifest, so after that member is edited the new chunk is
    // bound to the edited UUID.
    return chunk_cipher(package.file_key,
                        engine::uuid_bytes(package.manifest.value(QStringLiteral("object_uuid")).toString()), index,
                        plaintext);
}

QByteArray pack(const VaultPackage& package) {
    QList<jorvel::jfv::JfvArchiveWriteEntry> list;
    // Entries are written in list order, including duplicates or out-of-order chunks left by the
    // mutators, under the engine's limits.
    for (const auto& [name, bytes] : package.entries) {
        list.append(fixed_entry(name, bytes));
    }
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    jorvel::jfv::JfvArchiveWriter::write(buffer, list, engine::limits());
    return out;
}

void write_package(const VaultPackage& package, const QString& path) { write_private_file(path, pack(package)); }

ExportKey export_key_of(const VaultPackage& package, std::uint64_t observed_object_version) {
    ExportKey key;
    key.content_key = package.file_key;
    key.object_uuid = package.manifest.value(QStringLiteral("object_uuid")).toString();
    // The digest covers the packed bytes, so the key matches only the package as it is at this
    // call; later edits break the match.
    key.package_sha256 = hex_sha256(QCryptographicHash::hash(pack(package), QCryptographicHash::Sha256));
    key.observed_object_version = observed_object_version;
    return key;
}

QByteArray export_key_file_json(const ExportKey& key) {
    return compact(QJsonObject{
        {QStringLiteral("content_key"), engine::b64url(key.content_key)},
        {QStringLiteral("key_type"), QStringLiteral("vault-content-verification-key")},
        {QStringLiteral("object_uuid"), key.object_uuid},
        {QStringLiteral("observed_object_version"), static_cast<qint64>(key.observed_object_version)},
        {QStringLiteral("package_sha256"), key.package_sha256},
        {QStringLiteral("schema_version"), 1},
        {QStringLiteral("verification_scope"), key.verification_scope},
    });
}

PlaintextSource file_plaintext(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        system_failure(QStringLiteral("cannot open"), path);
    }
    // The descriptor is owned by a shared_ptr before anything can throw. It closes on the failure
    // path below and stays open while any copy of the read function lives.
    const auto descriptor = std::shared_ptr<int>(new int(fd), [](int* owned) {
        ::close(*owned);
        delete owned;
    });
    struct stat status {};
    // The size is taken from fstat when the file is opened; anything but a regular file is
    // refused.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        throw std::runtime_error("not a regular file: " + path.toStdString());
    }
    PlaintextSource source;
    source.size = static_cast<std::uint64_t>(status.st_size);
    source.read = [descriptor](std::uint64_t offset, char* data, std::size_t length) {
        std::size_t done = 0;
        while (done < length) {
            // pread reads at an absolute offset, so reads need no shared file position and can
            // come in any order.
            const ssize_t got = ::pread(*descriptor, data + done, length - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // Hitting end of file before `length` bytes, for example because the file shrank,
            // fails the read instead of leaving bytes unfilled.
            if (got <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    };
    return source;
}

PlaintextSource generated_plaintext(std::uint64_t size,
                                    std::function<void(std::uint64_t offset, char* data, std::size_t length)> fill) {
    PlaintextSource source;
    source.size = size;
    // The fill function is treated as always succeeding.
    source.read = [fill = std::move(fill)](std::uint64_t offset, char* data, std::size_t length) {
        fill(offset, data, length);
        return true;
    };
    return source;
}

StreamedPackage write_streamed_package(const VaultPackageSpec& spec, const PlaintextSource& source,
                                       const QString& path) {
    if (spec.chunk_plaintext_size == 0) {
        // A zero chunk size would make count() divide by zero.
        misuse(QStringLiteral("chunk_plaintext_size must be positive"));
    }
    const QByteArray file_key = file_key_of(spec);
    const QByteArray object_bytes = engine::uuid_bytes(spec.object_uuid);
    // The stream keeps references to source, file_key and object_bytes; all of them outlive both
    // passes, because the producers run inside JfvArchiveWriter::write before this function
    // returns.
    ChunkStream stream(source, spec.chunk_plaintext_size, file_key, object_bytes);
    const std::uint64_t count = stream.count();

    // First pass: the digest and each chunk's size and CRC-32, which the
    // container declares before the entry's bytes.
    engine::Sha256 hash;
    QList<std::uint64_t> sizes;
    QList<std::uint32_t> crcs;
    for (std::uint64_t i = 0; i < count; ++i) {
        const QByteArray cipher =
            stream.next(i, [&hash](const char* data, std::size_t length) { hash.update(data, length); });
        sizes.append(static_cast<std::uint64_t>(cipher.size()));
        crcs.append(jorvel::jfv::crc32(cipher));
    }
    // skeleton only needs the digest and the sizes; its entry list holds no chunks, so its first
    // five entries are the fixed ones.
    const VaultPackage package = skeleton(spec, hash.finish_hex(), sizes);

    // Second pass, inside the writer: each chunk is read and encrypted again
    // as its entry is written; the writer checks it against its declaration.
    QList<jorvel::jfv::JfvArchiveWriteEntry> list;
    for (qsizetype i = 0; i < 5; ++i) {
        list.append(fixed_entry(package.entries.at(i).first, package.entries.at(i).second));
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        jorvel::jfv::JfvArchiveWriteEntry entry;
        entry.name_utf8 = chunk_name(i).toUtf8();
        entry.uncompressed_size = sizes.at(static_cast<qsizetype>(i));
        entry.crc32 = crcs.at(static_cast<qsizetype>(i));
        // The stream is captured by reference and each chunk is encrypted again when the writer
        // asks for it. Exceptions become an error message and a false return, since the producer
        // reports failure through its result.
        entry.producer = [&stream, i](const jorvel::jfv::JfvArchiveChunkSink& sink, QString* error) {
            QByteArray cipher;
            try {
                cipher = stream.next(i);
            } catch (const std::exception& failure) {
                if (error != nullptr) {
                    *error = QString::fromStdString(failure.what());
                }
                return false;
            }
            return sink(cipher, error);
        };
        list.append(entry);
    }
    // The manifest tag is added last, matching the entry order build produces.
    list.append(fixed_entry(k_manifest_tag_entry, package.entry(k_manifest_tag_entry)));

    const int fd = open_private(path);
    QFile file;
    // AutoCloseHandle hands the descriptor to QFile, which closes it. Unbuffered writes go
    // straight to the descriptor.
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        // A failure removes the file that open_private just created or truncated.
        QFile::remove(path);
        throw std::runtime_error("cannot open package output " + path.toStdString());
    }
    try {
        jorvel::jfv::JfvArchiveWriter::write(file, list, engine::limits());
        if (!file.flush()) {
            throw std::runtime_error("cannot write package output " + path.toStdString());
        }
        file.close();
    } catch (...) {
        file.close();
        QFile::remove(path);
        throw;
    }
    // Returns the plaintext digest, the chunk count and the key file text, so the caller needs no
    // second read.
    return StreamedPackage{package.plaintext_sha256, count, package.key_file};
}

} // namespace jfv_test
