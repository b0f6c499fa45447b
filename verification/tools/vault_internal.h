#pragma once

// Private to the engine: what its source files share. Each group names the
// source file that defines it; the raising function and the name helpers
// below are defined here.

#include "openssl_owner.h"
#include "posix_file.h"
#include "posix_workspace.h"
#include "vault_format_v1_constants.h"
#include "vault_manifest.h"
#include "vault_verification.h"
#include "verification_error_categories.h"
#include "writer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLatin1StringView>
#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>

class QIODevice;

namespace jf::verification {

namespace format = jorvel::vault::format_v1;

// The engine's one raising function: every engine failure is a fixed English
// sentence with its category.
[[noreturn]] inline void fail(ErrorCategory category, const QString& message) {
    throw VerificationError(category, message.toStdString());
}

// A fixed name of the format as Qt text; comparing with it copies nothing.
inline QLatin1StringView latin1(std::string_view text) {
    return QLatin1StringView(text.data(), static_cast<qsizetype>(text.size()));
}
// The same name as a string of its own, for values and hash keys.
inline QString text_of(std::string_view text) { return QString(latin1(text)); }

// ---- Encodings and JSON member rules (vault_codecs.cpp) ------------------
// Each value has exactly one accepted written form, so re-serialising a
// canonical file reproduces its bytes and any other form is caught.

// Canonical unpadded base64url, as Latin-1 text.
QString b64url(const QByteArray& bytes);
// Accepts only the canonical form; with exact_length the decoded size must be
// `length`. Failures are PackageStructureInvalid.
QByteArray b64url_decode(const QString& text, bool exact_length, int length);
// The key-file form of b64url_decode: any failure is InvalidInvocation
// "Key material is not canonical base64url.". The byte form reads key text
// held as Latin-1 bytes without a text copy; the caller guards the result.
// The text form is kept as part of the engine's interface and is not on the
// engine's path: key text reaches the engine only as bytes.
QByteArray key_b64url_decode(const QString& text, bool exact_length, int length);
QByteArray key_b64url_decode(const QByteArray& text, bool exact_length, int length);
// The number of bytes that canonical unpadded base64url text of `size`
// characters decodes to; -1 for a size no canonical text has (4k+1).
qsizetype b64url_decoded_size(qsizetype size);
// Decodes canonical unpadded base64url text, held as bytes, straight into
// `out`, which holds b64url_decoded_size(text.size()) bytes: no other buffer
// receives any of it. False when the text is not canonical (a character
// outside the alphabet, a length of 4k+1, spare bits that are not zero);
// `out` may then hold part of the bytes, and is the caller's to wipe.
bool b64url_decode_into(QByteArrayView text, unsigned char* out);
// The 16 network-order bytes of a canonical lower-case version-4 UUID.
QByteArray uuid_bytes(const QString& text);
// uuid_bytes for key files: failure is InvalidInvocation.
void validate_key_uuid(const QString& text);
// Initialises libsodium once per process; IoFailed when that failed.
void sodium_ready();
QByteArray random_bytes(int count);
QString random_uuid();
inline std::string_view as_string_view(QByteArrayView bytes) {
    return {bytes.data(), static_cast<std::size_t>(bytes.size())};
}
// The manifest integer rule, for every reader of JSON: a number (none for any
// other JSON value, or none at all) that is integral and within 0 .. 2^53-1,
// else PackageStructureInvalid "Manifest integer is invalid.".
std::int64_t manifest_integer(std::optional<double> number);
// The rule on the member `name` of a parsed object.
std::int64_t integer(const QJsonObject& object, const QString& name);
// The object's member names are exactly `names` (any order).
bool exact_keys(const QJsonObject& object, const QStringList& names);
// The JSON string literal of `text`, quotes included, exactly as Qt's compact
// writer spells it.
QString quote_json(const QString& text);
// Copies a 32-byte key into fixed storage and wipes the byte array's storage;
// any other length is wiped and refused. Kept as part of the engine's
// interface and not on the engine's path: key files decode straight into
// their fixed arrays.
std::array<unsigned char, 32> array32(QByteArray bytes);

// ---- SHA-256 (vault_codecs.cpp) --------------------------------------------
// Streaming SHA-256 through OpenSSL EVP (hardware-accelerated; packages are
// gigabytes). Hex digests are 64 lower-case digits.
// Failures are IoFailed "SHA-256 initialisation failed." (also when the
// context cannot be allocated) and "SHA-256 computation failed.".
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(const QByteArray& bytes) { update(bytes.constData(), static_cast<std::size_t>(bytes.size())); }
    // Reads the device from its position to its end in 65536-byte blocks.
    // False when a read gives nothing before the end (a read error). With a
    // limit, reads exactly that many bytes and never more: false when the
    // device ends first.
    bool update_from(QIODevice& device, qint64 limit = -1);
    // The 32-byte digest; the object is spent afterwards.
    QByteArray finish();
    QString finish_hex();

    static QString hex(const QByteArray& bytes);

private:
    std::unique_ptr<EVP_MD_CTX, jorvel::vault::OpenSslFree> context_;
};

// ---- A key file's JSON (vault_key_json.cpp) ---------------------------------
// The parsed key file as its member checks read it: each object's members in
// name order, each value's kind, a string's bytes and a number's value. Every
// text is a view: into the bytes read, or into storage of its own that is
// wiped when it goes. No QString or QJsonDocument holds a key text that the
// strict reader read.
class KeyJson {
public:
    enum class Kind { Missing, String, Number, Object, Other };
    struct Value {
        Kind kind = Kind::Missing;
        // A string's bytes, one per UTF-16 unit of its text ('?' beyond
        // Latin-1); empty for any other kind, as a text read of it would be.
        QByteArrayView text;
        double number = 0;
        // An object: its index, for object().
        std::size_t object = 0;
    };
    struct Member {
        QByteArrayView name;
        Value value;
    };
    using Members = std::vector<Member>;

    KeyJson(KeyJson&&) noexcept = default;
    KeyJson& operator=(KeyJson&&) = delete;
    ~KeyJson();

    const Members& root() const { return objects_.front(); }
    const Members& object(const Value& value) const { return objects_.at(value.object); }
    // The member `name`, or a Missing value.
    static Value value(const Members& object, std::string_view name);

    // The strict reader: accepts exactly what Qt's compact writer produces
    // for the object it holds, limited to members in ascending order, strings
    // of printable ASCII without escapes, integers from 0 to 2^53-1 in their
    // plain form and nested objects of the same kind, with no white space,
    // byte order mark or trailing byte. Its texts are views into `bytes`,
    // which must outlive it. The same document with JSON white space between
    // its tokens or around it is refused as Qt's round trip refuses it:
    // InvalidInvocation "Key file must be canonical compact JSON.". Nothing
    // for any other input.
    static std::optional<KeyJson> read_canonical(QByteArrayView bytes);
    // Qt's parse and compact round trip, for what the strict reader cannot read:
    // InvalidInvocation "Key file is invalid." (not JSON, or not an object)
    // or "Key file must be canonical compact JSON.". Its texts are copies in
    // storage of its own.
    static KeyJson read_with_qt(const QByteArray& bytes);

private:
    KeyJson() = default;
    std::vector<Members> objects_;
    QByteArray arena_;
};

// ---- Key files (vault_key_files.cpp) ---------------------------------------
// Wipes the key file's secret members and clears its flags; the destructor's
// first step.
void cleanse_key_file_material(KeyFile& key) noexcept;
// Which reader parses the bytes: the strict reader, with Qt's for anything
// it refuses, or Qt's alone (for tests that compare the two).
enum class KeyJsonReaders { CanonicalFirst, QtOnly };
// Validates the bytes of a key file: every check after the file's own.
KeyFile load_key_bytes(QByteArrayView bytes, bool export_only, KeyJsonReaders readers = KeyJsonReaders::CanonicalFirst);
// Reads and validates a key file, by path or as the entry `name` of the
// directory open as `directory`; with export_only any other key type fails.
KeyFile load_verification_key(const QString& path, bool export_only);
KeyFile load_verification_key(int directory, const QByteArray& name, bool export_only);
// InvalidInvocation unless `key` is a complete export key.
void require_export_key(const KeyFile& key);

// ---- Capture assembly (vault_capture.cpp) -------------------------------------
// A capture manifest that passed every check of its own: the canonical
// manifest and the five fixed entries, decoded.
struct ParsedCapture {
    CanonicalManifest canonical;
    QByteArray metadata_ciphertext;
    QByteArray metadata_tag;
    QByteArray wrapped_key_ciphertext;
    QByteArray wrapped_key_tag;
    QByteArray manifest_tag;
};
// The capture manifest's checks on its bytes, in their order: JSON object,
// members, canonical form, format 1, the fixed entries and their sizes.
ParsedCapture parse_capture_manifest(const QByteArray& bytes);
// The rest of assembly: the chunks directory, then the package written and
// published at `output`, which the caller checked first and holds to the end.
PackageInfo assemble_parsed_capture(const ParsedCapture& capture, const QString& chunks_directory,
                                    const OutputLocation& output, bool overwrite);

// ---- Package layout and loading (vault_load.cpp) ----------------------------
// The engine's container limits for reading and writing packages.
const jorvel::jfv::JfvArchiveLimits& limits();

// The index as 16 zero-padded decimal digits: the name of chunk `index` in a
// workspace, and the core of its entry name and of its capture file name.
QString chunk_file_name(std::uint64_t index);
// "chunks/" + chunk_file_name + ".bin".
QString chunk_entry_name(std::uint64_t index);

// A loaded package. Nothing in it is secret. Destroying it removes the
// workspace, with every chunk file, first.
struct Loaded {
    Loaded();
    Loaded(Loaded&&) noexcept;
    Loaded& operator=(Loaded&&) noexcept;
    ~Loaded();

    QString package_sha256;
    // The canonical "jfv.json", read once.
    Manifest manifest;
    QHash<QString, QByteArray> fixed;
    // Names of the chunk files in the workspace; element i is chunk i.
    QList<QByteArray> chunks;
    // Every entry name in archive order.
    QStringList entry_names;
    // The private workspace that owns the chunk files.
    std::unique_ptr<Workspace> workspace;
};

// Copies the package into a private snapshot (hashing it), validates the
// container and the layout on the snapshot only, and collects the fixed
// entries and the chunk files. A non-empty expected digest must match before
// the container is read.
Loaded load(const QString& package_path, const QString& expected_package_sha256);
// The same for a package the caller already has open for reading from its
// start, a regular file: the very file it opened is loaded, whatever its name
// leads to by now. The descriptor is closed once the package is captured, and
// `captured_sha256` is the digest of the bytes captured from then on, so that
// it is known even when a later check fails.
Loaded load(Descriptor& package, const QString& expected_package_sha256, QString& captured_sha256);

// ---- Verification (vault_verify_v1.cpp, vault_verify_v0.cpp,
// vault_verify_export.cpp; add_or_fail in vault_verify_checks.cpp) ---------------
// Format 1 verifies the standard chunk size and the fixture size.
bool supported_v1_verification_chunk_size(std::uint64_t size);

// Unsigned 64-bit addition; PackageStructureInvalid `message` when it carries.
std::uint64_t add_or_fail(std::uint64_t total, std::uint64_t value, const QString& message);

// Format 1 verification of a loaded package with a full key file; decrypted
// chunks go to `output` as each one authenticates.
PackageInfo validate_and_decrypt(const Loaded& loaded, const KeyFile& key, const OutputDescriptor* output);
// Chunk geometry, manifest tag and every chunk, under a 32-byte file key.
PackageInfo validate_v1_content(const Loaded& loaded, const QByteArray& file_key, const OutputDescriptor* output);

// Legacy format 0, only ever run on explicit request.
PackageInfo validate_v0_and_decrypt(const Loaded& loaded, const KeyFile& key, const OutputDescriptor* output);
// Export verification: shapes, the object pairing, then the content under the
// export content key.
PackageInfo validate_export(const Loaded& loaded, const KeyFile& key, const OutputDescriptor* output);

// ---- Plaintext output and file digests (vault_output.cpp) ----------------------
// Writes one decrypted block completely, or IoFailed "Could not write
// plaintext output.". Null output: nothing.
void write_plaintext_or_fail(const OutputDescriptor* output, const char* data, std::size_t size);

// Refuses a symbolic link (dangling too), a non-file, and an existing file
// without `overwrite`; a directory that cannot be opened or a last component
// longer than the file system allows fails first, with `create_message`, the
// caller's message for an output that cannot be created. A missing path
// passes. The path is looked up through its parent as given, exactly as the
// output is later created.
void validate_output_target(const OutputLocation& location, bool overwrite, const QString& create_message);

// SHA-256 of a file's bytes, read in 65536-byte blocks. Kept as part of the
// engine's interface and not on the engine's path: a published output is
// hashed by sha256_published, and the vector runner has a digest of its own.
QString sha256_file(const QString& path);
// SHA-256 of a published output, read back through the directory it was
// published in: only the file that was staged (same device and inode), and
// only the bytes it held when synced.
QString sha256_published(const StagedOutput& published);

// ---- Package writing, for encryption and capture assembly (vault_package_write.cpp)
// An entry written from memory in one block; its CRC-32 is 0 when empty.
jorvel::jfv::JfvArchiveWriteEntry fixed_entry(const QString& name, const QByteArray& bytes);
// A chunk entry streamed from a file whose size and CRC-32 are known: `path`
// is looked up from `directory` (a descriptor the caller holds open until the
// package is written, or AT_FDCWD).
struct ChunkSource {
    int directory = AT_FDCWD;
    QString path;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
};
// An entry streamed from a file in 65536-byte blocks; `message` is the error
// text when the file cannot be opened or read to its end.
jorvel::jfv::JfvArchiveWriteEntry file_entry(const QString& name, const ChunkSource& source, const QString& message);
// A package's entries in layout order: the five fixed entries, the chunks
// (`chunk_message` when one cannot be read), then the manifest tag.
QList<jorvel::jfv::JfvArchiveWriteEntry>
package_entries(const QByteArray& manifest, const QByteArray& metadata_ciphertext, const QByteArray& metadata_tag,
                const QByteArray& wrapped_key_ciphertext, const QByteArray& wrapped_key_tag,
                const std::vector<ChunkSource>& chunks, const QByteArray& manifest_tag, const QString& chunk_message);

// Whether the writer's container errors leave as they are or as engine errors
// (Structural as PackageStructureInvalid, the rest as IoFailed).
enum class ContainerErrors { Unconverted, Converted };
// Checks the output target again, writes the package into an owner-only save
// file beside it and publishes that by one rename: over the target with
// `overwrite`, else never replacing a file. Nothing is left on failure.
// Returns the SHA-256 of the published package, read back through the
// directory it was published in.
// `output` is the location the command checked first and holds to the end.
QString write_package(const OutputLocation& output, bool overwrite,
                      const QList<jorvel::jfv::JfvArchiveWriteEntry>& entries, ContainerErrors errors);

} // namespace jf::verification
