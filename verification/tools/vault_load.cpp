// Package layout and loading: the private snapshot, the two container reads,
// the layout checks and the chunk files of the workspace.

#include "jfv_archive.h"
#include "vault_format_v1_constants.h"
#include "vault_internal.h"
#include "interruption.h"

#include <QDir>
#include <QFile>
#include <QIODevice>
#include <QJsonDocument>
#include <QSet>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace jf::verification {

namespace {

using jorvel::jfv::JfvArchiveEntry;
using jorvel::jfv::JfvArchiveError;
using jorvel::jfv::JfvArchiveErrorCategory;
using jorvel::verification::JfvArchiveReader;
using jorvel::verification::JfvArchiveReadOptions;
using jorvel::verification::JfvArchiveReadResult;

// The package is copied in large blocks: it is read exactly once, while hashed.
constexpr std::size_t k_copy_block_bytes = 1024 * 1024;
// A last block of at most this many bytes (all of a small package) is written
// only once the package has been read to its end: a snapshot that cannot take
// it is a capture that could not be completed, not a block it refused.
constexpr std::size_t k_tail_bytes = 16384;

const QString& manifest_name() {
    static const QString name = text_of(format::k_manifest_entry);
    return name;
}
const QString& manifest_tag_name() {
    static const QString name = text_of(format::k_manifest_tag_entry);
    return name;
}
const QString& chunk_prefix() {
    static const QString prefix = text_of(format::k_chunk_entry_prefix);
    return prefix;
}

// The fixed entries in layout order.
const QStringList& fixed_names() {
    static const QStringList names = [] {
        QStringList list;
        for (const format::FixedEntry& entry : format::k_fixed_entries) {
            list.append(text_of(entry.name));
        }
        return list;
    }();
    return names;
}

constexpr qsizetype k_chunk_name_size = static_cast<qsizetype>(format::k_chunk_entry_prefix.size()) +
                                        format::k_chunk_index_digits +
                                        static_cast<qsizetype>(format::k_chunk_entry_suffix.size());
static_assert(k_chunk_name_size == 27);

// The prefix, exactly 16 ASCII digits and the suffix.
bool is_chunk_name(const QString& name) {
    if (name.size() != k_chunk_name_size || !name.startsWith(chunk_prefix()) ||
        !name.endsWith(latin1(format::k_chunk_entry_suffix))) {
        return false;
    }
    const qsizetype first = chunk_prefix().size();
    for (qsizetype i = first; i < first + format::k_chunk_index_digits; ++i) {
        const char16_t c = name.at(i).unicode();
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return true;
}

// The package as opened: a regular file, whose status goes to `opened`.
void require_open_package(const Descriptor& package, struct stat& opened) {
    if (package.get() < 0 || ::fstat(package.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not open package."));
    }
}

// Follows links, but tests the type before opening and again on the open
// descriptor, and opens without blocking: a FIFO or device given as the
// package must fail, never hang the run or trigger a device's open.
void open_package(const QString& path, Descriptor& package, struct stat& opened) {
    const QByteArray native = QFile::encodeName(path);
    struct stat before {};
    if (native.isEmpty() || ::stat(native.constData(), &before) != 0 || !S_ISREG(before.st_mode)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not open package."));
    }
    package.reset(::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    require_open_package(package, opened);
}

// The snapshot as the container reader sees it. The reader belongs to the
// container and knows nothing of the engine's interruption flag, so every
// read fails once a signal is recorded: either pass then stops within one
// block, and `load` reports the interruption rather than the container error.
class InterruptibleSnapshot final : public QIODevice {
public:
    explicit InterruptibleSnapshot(QFile& file) : file_(file) {
        QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return file_.size(); }
    bool seek(qint64 position) override { return QIODevice::seek(position) && file_.seek(position); }

protected:
    qint64 readData(char* data, qint64 max_size) override {
        if (interrupt_signal() != 0) {
            return -1;
        }
        return file_.read(data, max_size);
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QFile& file_;
};

// Collects the second read: fixed entries into memory under their caps, chunk
// data piece by piece into owner-only workspace files (never whole in memory).
class EntryCollector {
public:
    explicit EntryCollector(Loaded& loaded) : loaded_(loaded), workspace_(*loaded.workspace) {}

    bool consume(const JfvArchiveEntry& entry, const QByteArray& piece) {
        // Refusing the piece stops the read; `load` then names the signal.
        if (interrupt_signal() != 0) {
            return false;
        }
        if (entry.name_utf8 != current_utf8_) {
            current_utf8_ = entry.name_utf8;
            current_ = QString::fromUtf8(entry.name_utf8);
            current_is_chunk_ = current_.startsWith(chunk_prefix());
            chunk_file_.reset();
        }
        if (current_is_chunk_) {
            return consume_chunk(piece);
        }
        return consume_fixed(piece);
    }

    // The last chunk file stays open until the read ends.
    void finish() { chunk_file_.reset(); }

private:
    bool consume_chunk(const QByteArray& piece) {
        if (!is_chunk_name(current_)) {
            return false;
        }
        const QByteArray name = current_.mid(chunk_prefix().size(), format::k_chunk_index_digits).toLatin1();
        if (chunk_file_.get() < 0) {
            chunk_file_.reset(workspace_.create_file(name, O_WRONLY | O_APPEND));
            if (chunk_file_.get() < 0 || ::fchmod(chunk_file_.get(), S_IRUSR | S_IWUSR) != 0) {
                return false;
            }
        }
        if (!write_all(chunk_file_.get(), piece.constData(), static_cast<std::size_t>(piece.size()))) {
            return false;
        }
        if (!chunk_names_.contains(name)) {
            chunk_names_.insert(name);
            loaded_.chunks.append(name);
        }
        return true;
    }

    bool consume_fixed(const QByteArray& piece) {
        const qsizetype position = fixed_names().indexOf(current_);
        if (position < 0) {
            return false;
        }
        const qsizetype cap = format::k_fixed_entries[position].maximum_bytes;
        QByteArray& held = loaded_.fixed[current_];
        if (held.size() + piece.size() > cap) {
            return false;
        }
        held.append(piece);
        return true;
    }

    Loaded& loaded_;
    Workspace& workspace_;
    QByteArray current_utf8_;
    QString current_;
    bool current_is_chunk_ = false;
    Descriptor chunk_file_;
    QSet<QByteArray> chunk_names_;
};

// Every name is a fixed name or a well-formed chunk name, no fixed entry but
// the manifest tag follows a chunk, and nothing follows the manifest tag.
void scan_entries(const JfvArchiveReadResult& listing, Loaded& loaded) {
    bool chunk_seen = false;
    bool manifest_tag_seen = false;
    for (const JfvArchiveEntry& entry : listing.entries) {
        const QString name = QString::fromUtf8(entry.name_utf8);
        loaded.entry_names.append(name);
        if (name.startsWith(chunk_prefix())) {
            if (!is_chunk_name(name)) {
                fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Package chunk name is invalid."));
            }
            if (manifest_tag_seen) {
                fail(ErrorCategory::PackageStructureInvalid,
                     QStringLiteral("Package entries are not in canonical order."));
            }
            chunk_seen = true;
        } else {
            if (!fixed_names().contains(name)) {
                fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Package contains an unexpected entry."));
            }
            loaded.fixed.insert(name, QByteArray());
            if (manifest_tag_seen || (chunk_seen && name != manifest_tag_name())) {
                fail(ErrorCategory::PackageStructureInvalid,
                     QStringLiteral("Package entries are not in canonical order."));
            }
        }
        manifest_tag_seen = name == manifest_tag_name();
    }
}

ErrorCategory engine_category(JfvArchiveErrorCategory category) {
    switch (category) {
    case JfvArchiveErrorCategory::Structural: return ErrorCategory::PackageStructureInvalid;
    case JfvArchiveErrorCategory::Cleanup: return ErrorCategory::CleanupFailed;
    default: return ErrorCategory::IoFailed;
    }
}

void check_layout(Loaded& loaded) {
    const QByteArray stored = loaded.fixed.value(manifest_name());
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(stored, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("jfv.json is invalid."));
    }
    CanonicalManifest canonical = canonical_manifest(document.object());
    if (canonical.text != stored) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("jfv.json is not canonical."));
    }
    loaded.manifest = std::move(canonical.manifest);

    const std::uint64_t chunk_count = loaded.manifest.chunk_count;
    const qsizetype manifest_tag_size =
        loaded.manifest.format_version != format::k_legacy_v0_format_version ? format::k_manifest_tag_bytes : 0;
    if (loaded.fixed.size() != static_cast<qsizetype>(format::k_fixed_entry_count) ||
        loaded.fixed.value(text_of(format::k_metadata_tag_entry)).size() != format::k_aead_tag_bytes ||
        loaded.fixed.value(text_of(format::k_wrapped_key_tag_entry)).size() > format::k_aead_tag_bytes ||
        loaded.fixed.value(manifest_tag_name()).size() != manifest_tag_size) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Package fixed entries are incomplete."));
    }

    if (chunk_count < 1 || chunk_count > format::k_maximum_chunk_count ||
        chunk_count != static_cast<std::uint64_t>(loaded.chunks.size())) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Chunk entries are incomplete."));
    }
    // A gap, a repeated index or a wrong order shows here.
    for (std::uint64_t i = 0; i < chunk_count; ++i) {
        if (loaded.chunks.at(static_cast<qsizetype>(i)) != chunk_file_name(i).toLatin1()) {
            fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Chunk entries are not canonical."));
        }
    }

    QStringList layout = fixed_names().mid(0, format::k_fixed_entries_before_chunks);
    layout.reserve(static_cast<qsizetype>(format::k_fixed_entry_count + chunk_count));
    for (std::uint64_t i = 0; i < chunk_count; ++i) {
        layout.append(chunk_entry_name(i));
    }
    layout.append(manifest_tag_name());
    if (loaded.entry_names != layout) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Package entries are not in canonical order."));
    }
}

// The secure verification workspace. A TMPDIR that does not resolve reads
// as "", which would put the workspace at the file-system root instead of
// failing.
std::unique_ptr<Workspace> create_workspace() {
    auto workspace = std::make_unique<Workspace>();
    if (!workspace->create(QDir::tempPath(), "jorvelfile-verify-")) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not create secure verification workspace."));
    }
    return workspace;
}

// The package's size against the engine's cap, then against the space free on
// the workspace's file system: the snapshot and the chunk files together take
// about twice the package. An amount the file system does not tell is no
// limit.
void check_package_size(std::uint64_t package_size, const Workspace& workspace) {
    if (package_size > format::k_package_maximum_bytes) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Package exceeds the native resource limit."));
    }
    struct statvfs space {};
    if (::fstatvfs(workspace.descriptor(), &space) == 0 &&
        static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize / 2 < package_size) {
        fail(ErrorCategory::IoFailed,
             QStringLiteral("Insufficient temporary space for a private ciphertext snapshot."));
    }
}

// The private ciphertext snapshot: an owner-only workspace file, written
// through its descriptor and read by the container through `reading`, a view
// of the same descriptor. The file is gone when the snapshot goes.
struct Snapshot {
    explicit Snapshot(const Workspace& workspace) : file(workspace, "package-", ".jfv") {
        if (!file.created() || !reading.open(file.descriptor(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not create a private ciphertext snapshot."));
        }
    }
    WorkspaceFile file;
    QFile reading;
};

// Copies the package into the snapshot in one pass, which is the only time
// the package is read, and gives the SHA-256 of the bytes copied. The
// snapshot is left at offset 0, and must be readable from there through the
// reader's view: one Qt took for a sequential device (its status call on the
// descriptor failed) could not be read twice.
QString capture_package(int package, std::uint64_t package_size, Snapshot& snapshot) {
    Sha256 digest;
    QByteArray block(static_cast<qsizetype>(k_copy_block_bytes), Qt::Uninitialized);
    std::uint64_t copied = 0;
    // Bytes read but not yet written, at the start of `block`.
    std::size_t held = 0;
    for (;;) {
        const std::int64_t read =
            read_fully(package, block.data() + held, k_copy_block_bytes - held, Interruption::Checked);
        if (read == 0) {
            break;
        }
        if (read < 0 || copied + static_cast<std::uint64_t>(read) > package_size) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not capture package bytes."));
        }
        copied += static_cast<std::uint64_t>(read);
        digest.update(block.constData() + held, static_cast<std::size_t>(read));
        held += static_cast<std::size_t>(read);
        if (held > k_tail_bytes) {
            if (!write_all(snapshot.file.descriptor(), block.constData(), held)) {
                fail(ErrorCategory::IoFailed, QStringLiteral("Could not capture package bytes."));
            }
            held = 0;
        }
    }
    // isSequential first: seeking a sequential device prints a warning.
    if (copied != package_size || !write_all(snapshot.file.descriptor(), block.constData(), held) ||
        ::lseek(snapshot.file.descriptor(), 0, SEEK_SET) != 0 || snapshot.reading.isSequential() ||
        !snapshot.reading.seek(0)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Package changed or could not be captured."));
    }
    return digest.finish_hex();
}

// The two container reads of the snapshot: the first validates the whole
// container and lists its entries for the entry scan, the second collects
// them. A container error takes the engine's category, unless a signal is
// what stopped the reader.
void read_entries(QFile& snapshot, Loaded& loaded) {
    try {
        InterruptibleSnapshot device(snapshot);
        JfvArchiveReadOptions options;
        options.limits = limits();
        const JfvArchiveReadResult listing = JfvArchiveReader::read(device, options);
        scan_entries(listing, loaded);

        EntryCollector collector(loaded);
        JfvArchiveReader::read(device, options,
                               [&collector](const JfvArchiveEntry& entry, const QByteArray& piece, QString*) {
                                   return collector.consume(entry, piece);
                               });
        collector.finish();
    } catch (const JfvArchiveError& error) {
        // A read refused for a signal surfaces as a container error.
        fail_if_interrupted();
        fail(engine_category(error.category()), QString::fromUtf8(error.what()));
    }
}

// The load of a package open as `package`, a regular file of the size in
// `status`; the descriptor is closed once the package is captured, and the
// digest of what was captured is handed to `captured` when one is given.
Loaded load_opened(Descriptor& package, const struct stat& status, const QString& expected_package_sha256,
                   QString* captured) {
    const auto package_size = static_cast<std::uint64_t>(status.st_size);

    Loaded loaded;
    loaded.workspace = create_workspace();
    check_package_size(package_size, *loaded.workspace);

    // Every later check runs on this private copy, so a package that changes
    // on disk cannot change what is verified.
    Snapshot snapshot(*loaded.workspace);
    loaded.package_sha256 = capture_package(package.get(), package_size, snapshot);
    if (captured != nullptr) {
        *captured = loaded.package_sha256;
    }
    // Everything later reads the snapshot; the package's descriptor would
    // only be one more held while each chunk file is written.
    package.reset();

    // An export key names one package: refuse any other before reading it.
    if (!expected_package_sha256.isEmpty() && expected_package_sha256 != loaded.package_sha256) {
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Package/key pairing failed."));
    }

    read_entries(snapshot.reading, loaded);
    check_layout(loaded);
    return loaded;
}

} // namespace

const jorvel::jfv::JfvArchiveLimits& limits() {
    static const jorvel::jfv::JfvArchiveLimits value{
        format::k_package_maximum_entries,
        format::k_package_maximum_name_bytes,
        format::k_package_maximum_legacy_v0_chunk_entry_bytes,
        format::k_package_maximum_aggregate_bytes,
    };
    return value;
}

QString chunk_file_name(std::uint64_t index) {
    return QStringLiteral("%1").arg(index, format::k_chunk_index_digits, 10, QLatin1Char('0'));
}

QString chunk_entry_name(std::uint64_t index) {
    return chunk_prefix() + chunk_file_name(index) + latin1(format::k_chunk_entry_suffix);
}

Loaded::Loaded() = default;
Loaded::Loaded(Loaded&&) noexcept = default;
Loaded& Loaded::operator=(Loaded&&) noexcept = default;
Loaded::~Loaded() = default;

Loaded load(const QString& package_path, const QString& expected_package_sha256) {
    Descriptor package;
    struct stat status {};
    open_package(package_path, package, status);
    return load_opened(package, status, expected_package_sha256, nullptr);
}

Loaded load(Descriptor& package, const QString& expected_package_sha256, QString& captured_sha256) {
    struct stat status {};
    require_open_package(package, status);
    return load_opened(package, status, expected_package_sha256, &captured_sha256);
}

} // namespace jf::verification
