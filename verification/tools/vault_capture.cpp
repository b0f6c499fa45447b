// Capture assembly: a package whose manifest and small entries arrive in one
// canonical JSON file and whose chunks arrive as separate files is put back
// together, structure only. No key is held and no tag is checked, so the
// result is unauthenticated until the package is verified.

#include "crc32.h"
#include "vault_internal.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cerrno>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jf::verification {

namespace {

using jorvel::jfv::JfvArchiveWriteEntry;

constexpr qsizetype k_capture_manifest_limit = 1048576;
// A chunk is its tag alone, or up to a whole standard chunk before its tag.
constexpr std::uint64_t k_minimum_chunk_bytes = format::k_aead_tag_bytes;
constexpr std::uint64_t k_maximum_chunk_bytes = format::k_chunk_plaintext_bytes + format::k_aead_tag_bytes;
static_assert(k_maximum_chunk_bytes == 33554448);
constexpr std::size_t k_block_bytes = 65536;

// Read without following a link and without blocking, so a FIFO or device
// swapped in after the first look neither hangs the run nor gets opened as a
// device; one byte past the limit shows a file that grew.
GuardedBytes read_capture_manifest(const QString& path) {
    const PublicationFailure bounded{ErrorCategory::PackageStructureInvalid,
                                     QStringLiteral("Capture manifest must be a bounded regular file.")};
    const PublicationFailure unreadable{ErrorCategory::IoFailed, QStringLiteral("Could not read capture manifest.")};
    InputRules rules;
    rules.look = bounded;
    rules.look_at_size = true;
    rules.open = unreadable;
    rules.link = bounded;
    rules.type = bounded;
    rules.minimum = 1;
    rules.maximum = k_capture_manifest_limit;
    rules.size = bounded;
    rules.read = unreadable;
    return read_bounded(path, rules);
}

// A capture manifest's members as read: its texts and version, and its
// package manifest as the canonical text that stands for it.
struct CaptureManifest {
    QString capture_format;
    std::uint64_t capture_version = 0;
    QByteArray manifest;
    QString manifest_tag;
    QString metadata_ciphertext;
    QString metadata_tag;
    QString wrapped_key_ciphertext;
    QString wrapped_key_tag;
};

// The eight members in name order, each with its field: the one list from
// which the member set is drawn, a record is read and its text is written.
template <typename Record, typename Visit>
void for_each_capture_member(Record& capture, Visit&& visit) {
    visit(format::k_capture_format_member, capture.capture_format);
    visit(format::k_capture_version_member, capture.capture_version);
    visit(format::k_capture_manifest_member, capture.manifest);
    visit(format::k_capture_manifest_tag_member, capture.manifest_tag);
    visit(format::k_capture_metadata_ciphertext_member, capture.metadata_ciphertext);
    visit(format::k_capture_metadata_tag_member, capture.metadata_tag);
    visit(format::k_capture_wrapped_key_ciphertext_member, capture.wrapped_key_ciphertext);
    visit(format::k_capture_wrapped_key_tag_member, capture.wrapped_key_tag);
}

template <typename Field, typename Kind>
constexpr bool is_field = std::is_same_v<std::remove_cvref_t<Field>, Kind>;

QStringList capture_member_names() {
    QStringList names;
    CaptureManifest none;
    for_each_capture_member(none, [&](std::string_view name, const auto&) { names.append(text_of(name)); });
    return names;
}

// The members of a capture object that passed check_capture_fields, with the
// canonical text of its manifest.
CaptureManifest capture_record(const QJsonObject& capture, const QByteArray& manifest_text) {
    CaptureManifest record;
    for_each_capture_member(record, [&](std::string_view name, auto& field) {
        if constexpr (is_field<decltype(field), QString>) {
            field = capture.value(latin1(name)).toString();
        } else if constexpr (is_field<decltype(field), std::uint64_t>) {
            field = static_cast<std::uint64_t>(integer(capture, text_of(name)));
        } else {
            field = manifest_text;
        }
    });
    return record;
}

// The one written form of a capture manifest: its members in order, compact,
// with the canonical manifest inserted as it stands. Concatenation fills the
// values in one pass.
QByteArray canonical_capture(const CaptureManifest& capture) {
    QByteArray text;
    for_each_capture_member(capture, [&](std::string_view name, const auto& field) {
        text.append(text.isEmpty() ? '{' : ',');
        text.append('"').append(name.data(), static_cast<qsizetype>(name.size())).append("\":");
        if constexpr (is_field<decltype(field), QString>) {
            text.append(quote_json(field).toUtf8());
        } else if constexpr (is_field<decltype(field), std::uint64_t>) {
            text.append(QByteArray::number(static_cast<qulonglong>(field)));
        } else {
            text.append(field);
        }
    });
    text.append('}');
    return text;
}

// The chunks directory could not be opened or listed. Running out of
// descriptors or memory says nothing about the capture: that is an I/O
// failure, not an invalid directory.
[[noreturn]] void fail_chunks_directory(int error) {
    if (error == EMFILE || error == ENFILE || error == ENOMEM) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not read capture chunk."));
    }
    fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Capture chunks directory is invalid."));
}

// Counts the entries that make up the chunk set: hidden entries, FIFOs,
// sockets, devices and dangling links are ignored and never opened;
// directories and live links count. Names are not kept, and counting stops
// once it is past `expected`, so a huge directory costs nothing extra.
std::uint64_t count_listed_entries(int directory_fd, std::uint64_t expected) {
    const int listing_fd = ::dup(directory_fd);
    if (listing_fd < 0) {
        fail_chunks_directory(errno);
    }
    Directory listing(listing_fd);
    if (!listing.is_open()) {
        fail_chunks_directory(errno);
    }
    std::uint64_t count = 0;
    bool failed = false;
    for (;;) {
        const char* name = listing.next();
        if (name == nullptr) {
            failed = errno != 0;
            break;
        }
        if (name[0] == '.') {
            continue;
        }
        struct stat status {};
        if (::fstatat(directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue; // gone since it was listed
        }
        if (S_ISLNK(status.st_mode)) {
            if (::fstatat(directory_fd, name, &status, 0) != 0) {
                continue;
            }
        } else if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
            continue;
        }
        if (++count > expected) {
            break;
        }
    }
    if (failed) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Capture chunks directory is invalid."));
    }
    return count;
}

// Shape and size from the directory entry, then one CRC-32 pass over the
// bytes; the writer later compares a second pass with both.
ChunkSource scan_chunk(int directory_fd, std::uint64_t index) {
    const QByteArray name = (chunk_file_name(index) + latin1(format::k_chunk_entry_suffix)).toLatin1();
    struct stat status {};
    if (::fstatat(directory_fd, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) < k_minimum_chunk_bytes ||
        static_cast<std::uint64_t>(status.st_size) > k_maximum_chunk_bytes) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Capture chunk entries are invalid."));
    }
    // The writer reopens it through the same descriptor.
    ChunkSource chunk;
    chunk.directory = directory_fd;
    chunk.path = QString::fromLatin1(name);
    chunk.size = static_cast<std::uint64_t>(status.st_size);

    const Descriptor file(
        ::openat(directory_fd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat opened {};
    if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not read capture chunk."));
    }
    std::vector<char> block(k_block_bytes);
    std::uint32_t crc_register = jorvel::jfv::k_crc32_preset;
    std::uint64_t total = 0;
    for (;;) {
        const std::int64_t read = read_fully(file.get(), block.data(), block.size(), Interruption::Checked);
        if (read < 0) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not read capture chunk."));
        }
        if (read == 0) {
            break;
        }
        crc_register = jorvel::jfv::crc32_update(crc_register, block.data(), static_cast<std::size_t>(read));
        total += static_cast<std::uint64_t>(read);
    }
    if (::fstat(file.get(), &opened) != 0 || total != static_cast<std::uint64_t>(opened.st_size)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not read capture chunk."));
    }
    chunk.crc32 = jorvel::jfv::crc32_finish(crc_register);
    return chunk;
}

// The manifest's bytes as one JSON object.
QJsonObject capture_object(const QByteArray& bytes) {
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Capture manifest is not a JSON object."));
    }
    return document.object();
}

// Exactly the eight members, the capture format and version, and a manifest
// object, tested in this order.
void check_capture_fields(const QJsonObject& capture) {
    static const QStringList k_members = capture_member_names();
    const QJsonValue capture_format = capture.value(latin1(format::k_capture_format_member));
    if (!exact_keys(capture, k_members) || !capture_format.isString() ||
        capture_format.toString() != latin1(format::k_capture_format) ||
        !capture.value(latin1(format::k_capture_version_member)).isDouble()) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Capture manifest fields are invalid."));
    }
    // 1.5 is no integer at all; 2 is an integer of the wrong value.
    if (integer(capture, text_of(format::k_capture_version_member)) != format::k_capture_version ||
        !capture.value(latin1(format::k_capture_manifest_member)).isObject()) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Capture manifest fields are invalid."));
    }
}

// Only a format 1 package is assembled.
void check_capture_format(const Manifest& manifest) {
    if (manifest.format_id != latin1(format::k_format_id) || manifest.format_version != format::k_format_version ||
        manifest.package_version != format::k_package_version || manifest.package_id != latin1(format::k_package_id)) {
        fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Capture manifest format is unsupported."));
    }
}

// The five fixed entries, decoded in their order, then their sizes.
ParsedCapture decoded_capture(const CaptureManifest& capture, const CanonicalManifest& canonical) {
    ParsedCapture parsed{canonical, {}, {}, {}, {}, {}};
    parsed.metadata_ciphertext = b64url_decode(capture.metadata_ciphertext, false, 0);
    parsed.metadata_tag = b64url_decode(capture.metadata_tag, true, format::k_aead_tag_bytes);
    parsed.wrapped_key_ciphertext = b64url_decode(capture.wrapped_key_ciphertext, false, 0);
    parsed.wrapped_key_tag = b64url_decode(capture.wrapped_key_tag, false, 0);
    parsed.manifest_tag = b64url_decode(capture.manifest_tag, true, format::k_manifest_tag_bytes);
    if (parsed.metadata_ciphertext.size() > format::k_metadata_ciphertext_maximum_bytes ||
        parsed.wrapped_key_ciphertext.size() > format::k_wrapped_key_ciphertext_maximum_bytes ||
        parsed.wrapped_key_tag.size() > format::k_aead_tag_bytes ||
        parsed.wrapped_key_tag.isEmpty() != parsed.wrapped_key_ciphertext.isEmpty()) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Capture fixed entry sizes are invalid."));
    }
    return parsed;
}

// The chunks directory must be a directory and no link. Every later look goes
// through the descriptor opened here, so the directory that was tested is the
// one that is listed and read.
void open_chunks_directory(const QString& path, Descriptor& directory) {
    const QByteArray native = QFile::encodeName(path);
    struct stat status {};
    if (::lstat(native.constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Capture chunks directory is invalid."));
    }
    directory.reset(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.get() < 0) {
        fail_chunks_directory(errno);
    }
}

// The announced count within its bounds, then against what the directory
// holds, before anything is sized by it.
void check_chunk_count(int directory, std::uint64_t count) {
    if (count < 1 || count > format::k_maximum_chunk_count) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Capture chunk count is invalid."));
    }
    if (count_listed_entries(directory, count) != count) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Capture chunks are incomplete or unexpected."));
    }
}

// Every chunk file in index order, then their sizes against the manifest's
// ciphertext total.
std::vector<ChunkSource> scan_chunks(int directory, const Manifest& manifest) {
    std::vector<ChunkSource> chunks;
    std::uint64_t cipher_total = 0;
    for (std::uint64_t i = 0; i < manifest.chunk_count; ++i) {
        ChunkSource chunk = scan_chunk(directory, i);
        cipher_total = add_or_fail(cipher_total, chunk.size, QStringLiteral("Capture ciphertext total overflows."));
        chunks.push_back(std::move(chunk));
    }
    if (manifest.total_ciphertext_size != cipher_total) {
        fail(ErrorCategory::PackageStructureInvalid,
             QStringLiteral("Capture ciphertext total does not match manifest."));
    }
    return chunks;
}

} // namespace

ParsedCapture parse_capture_manifest(const QByteArray& bytes) {
    const QJsonObject capture = capture_object(bytes);
    check_capture_fields(capture);
    const CanonicalManifest canonical =
        canonical_manifest(capture.value(latin1(format::k_capture_manifest_member)).toObject());
    const CaptureManifest record = capture_record(capture, canonical.text);
    if (canonical_capture(record) != bytes) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Capture manifest is not canonical JSON."));
    }
    check_capture_format(canonical.manifest);
    return decoded_capture(record, canonical);
}

PackageInfo VaultVerification::assemble_capture(const CaptureAssemblyRequest& request) {
    if (request.manifest_path.isEmpty() || request.chunks_directory.isEmpty() || request.output_path.isEmpty()) {
        fail(ErrorCategory::InvalidInvocation,
             QStringLiteral("Capture manifest, chunks directory, and output are required."));
    }
    // Held to the end: the package is checked, created and published in the
    // one directory opened here.
    const OutputLocation output(request.output_path);
    validate_output_target(output, request.overwrite, QStringLiteral("Could not create package output."));

    const GuardedBytes bytes = read_capture_manifest(request.manifest_path);
    return assemble_parsed_capture(parse_capture_manifest(bytes.bytes()), request.chunks_directory, output,
                                   request.overwrite);
}

PackageInfo assemble_parsed_capture(const ParsedCapture& capture, const QString& chunks_directory,
                                    const OutputLocation& output, bool overwrite) {
    const Manifest& manifest = capture.canonical.manifest;
    Descriptor directory;
    open_chunks_directory(chunks_directory, directory);
    check_chunk_count(directory.get(), manifest.chunk_count);
    const std::vector<ChunkSource> chunks = scan_chunks(directory.get(), manifest);

    const QList<JfvArchiveWriteEntry> entries = package_entries(capture.canonical.text, capture.metadata_ciphertext,
                                                                capture.metadata_tag, capture.wrapped_key_ciphertext,
                                                                capture.wrapped_key_tag, chunks, capture.manifest_tag,
                                                                QStringLiteral("Could not read capture chunk."));
    const QString package_sha256 = write_package(output, overwrite, entries, ContainerErrors::Converted);

    PackageInfo result = info(manifest);
    result.package_sha256 = package_sha256;
    // Nothing here checked a tag: only verification with a key authenticates
    // the manifest, exactly as for inspect.
    result.structural_manifest_authenticated = false;
    return result;
}

} // namespace jf::verification
