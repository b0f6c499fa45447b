// Capture assembly: captures cut from packages reassemble into the identical
// bytes; every rule on the capture manifest and the chunks directory, in the
// order in which its error wins; the entries that the listing ignores.

#include "engine_test_support.h"
#include "error_category_shorthands.h"
#include "jfv_archive.h"
#include "test_files.h"
#include "vault_internal.h"
#include "vault_package_builder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jv = jf::verification;
using jv::ErrorCategory;
using jv::KeyType;
using jv::VaultVerification;

namespace {

using namespace jfv_test::categories;

// Uses the url-safe alphabet with no '=' padding, which is the form the capture manifest holds for
// its fixed binary entries.
QByteArray b64(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

using jfv_test::sha256_hex;

// Gives the path in the file system's encoding for the POSIX calls made below: stat, symlink,
// mkfifo, open and truncate.
QByteArray native(const QString& path) { return QFile::encodeName(path); }

// A capture as its parts: every text is written as it stands, so a test can
// make any one of them wrong.
struct Capture {
    // Held as JSON source text with its quotes, so a case can put a number where the string
    // belongs or spell the version as 1.0.
    QByteArray format = "\"jorvelfile-verification-capture\"";
    QByteArray version = "1";
    QByteArray manifest; // the canonical jfv.json text
    QByteArray manifest_tag;
    QByteArray metadata_ciphertext;
    QByteArray metadata_tag;
    QByteArray wrapped_ciphertext;
    QByteArray wrapped_tag;
    // Chunk entries, raw and not encoded, in the order the archive listing gave them; this order
    // becomes their file index in lay_out.
    QList<QByteArray> chunks;

    // Writes the members in sorted name order with no spaces. The manifest is embedded as raw JSON
    // and the binary fields are quoted, so an unedited Capture gives exactly the text the
    // assembler accepts.
    QByteArray text() const {
        return "{\"capture_format\":" + format + ",\"capture_version\":" + version + ",\"manifest\":" + manifest +
               ",\"manifest_tag\":\"" + manifest_tag + "\",\"metadata_ciphertext\":\"" + metadata_ciphertext +
               "\",\"metadata_tag\":\"" + metadata_tag + "\",\"wrapped_file_key_ciphertext\":\"" + wrapped_ciphertext +
               "\",\"wrapped_file_key_tag\":\"" + wrapped_tag + "\"}";
    }

    // Re-serialises jfv.json after changing one member: compact with sorted
    // members, which is the canonical text for every well-typed value.
    void set_manifest(const QString& name, const QJsonValue& value) {
        // If the manifest text does not parse, this yields an empty object, and the re-serialised
        // manifest then holds only the one member.
        QJsonObject object = QJsonDocument::fromJson(manifest).object();
        object.insert(name, value);
        manifest = QJsonDocument(object).toJson(QJsonDocument::Compact);
    }
};

// Cuts a capture from a package: the fixed entries base64url-encoded, the
// chunk entries as they are stored.
Capture cut(const QString& package_path) {
    // The open is only checked with EXPECT, so a failure is recorded and the read still goes
    // ahead.
    QFile file(package_path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QHash<QByteArray, QByteArray> data;
    QList<QByteArray> order;
    jorvel::verification::JfvArchiveReadOptions options;
    // An entry may arrive in several pieces, which are appended under its name; returning true
    // lets the read go on to the next piece.
    options.limits = jv::limits();
    const auto listing = jorvel::verification::JfvArchiveReader::read(
        file, options, [&](const jorvel::jfv::JfvArchiveEntry& entry, const QByteArray& piece, QString*) {
            data[entry.name_utf8].append(piece);
            return true;
        });
    Capture capture;
    // Walks the listing rather than the hash, because a QHash has no order and the chunks must
    // keep their archive order.
    for (const auto& entry : listing.entries) {
        const QByteArray bytes = data.value(entry.name_utf8);
        if (entry.name_utf8.startsWith("chunks/")) {
            capture.chunks.append(bytes);
        }
    }
    capture.manifest = data.value("jfv.json");
    // An entry that is absent or empty encodes to an empty string, as a direct key's wrapped-key
    // entries do.
    capture.manifest_tag = b64(data.value("manifest/tag.bin"));
    capture.metadata_ciphertext = b64(data.value("metadata/ciphertext.bin"));
    capture.metadata_tag = b64(data.value("metadata/tag.bin"));
    capture.wrapped_ciphertext = b64(data.value("wrapped-file-key/ciphertext.bin"));
    capture.wrapped_tag = b64(data.value("wrapped-file-key/tag.bin"));
    return capture;
}

QString chunk_file(const QString& directory, int index) {
    // Names a chunk by its index in 16 zero-padded decimal digits: index 2 gives
    // <directory>/0000000000000002.bin.
    return directory + QStringLiteral("/%1.bin").arg(index, 16, 10, QLatin1Char('0'));
}

class CaptureAssembly : public ::testing::Test {
protected:
    jfv_test::TempDirGuard guard_;

    // Writes the capture under `name`: <name>/capture.json and <name>/chunks.
    jv::CaptureAssemblyRequest lay_out(const Capture& capture, const QString& name = QStringLiteral("capture")) {
        // The output goes beside the capture directory as <name>.jfv, not inside it. Removing the
        // directory therefore leaves the output to be checked and removed on its own.
        const QString root = guard_.work_path(name);
        EXPECT_TRUE(QDir().mkpath(root + QStringLiteral("/chunks")));
        jfv_test::write_file(root + QStringLiteral("/capture.json"), capture.text(), 0644);
        for (int i = 0; i < capture.chunks.size(); ++i) {
            jfv_test::write_file(chunk_file(root + QStringLiteral("/chunks"), i), capture.chunks[i], 0644);
        }
        jv::CaptureAssemblyRequest request;
        request.manifest_path = root + QStringLiteral("/capture.json");
        request.chunks_directory = root + QStringLiteral("/chunks");
        request.output_path = guard_.work_path(name + QStringLiteral(".jfv"));
        return request;
    }

    // Encrypts through the engine itself, not the test builder, and deletes the plaintext input.
    // key.json and original.jfv keep the same names on every call, so a loop must remove them
    // between cases.
    QString encrypt(const jfv_test::VaultPackageSpec& spec, const QByteArray& plaintext) {
        const QString key_path = guard_.work_path(QStringLiteral("key.json"));
        jfv_test::write_key_file(key_path, jfv_test::key_file_json(spec));
        const QString input = guard_.work_path(QStringLiteral("input.bin"));
        jfv_test::write_file(input, plaintext);
        jv::EncryptRequest request;
        request.input_path = input;
        request.output_path = guard_.work_path(QStringLiteral("original.jfv"));
        VaultVerification::encrypt(request, VaultVerification::load_key_file(key_path));
        QFile::remove(input);
        return request.output_path;
    }

    // A small base: three 1024-byte-plaintext chunks from the test builder,
    // which the verifier accepts with the builder's key file.
    jfv_test::VaultPackageSpec small_spec() {
        jfv_test::VaultPackageSpec spec;
        spec.key_type = KeyType::RootKey;
        QByteArray plaintext(3000, Qt::Uninitialized);
        // Fills the 3000 bytes with i * 7 cut to a char, so neighbouring bytes differ; at 1024
        // bytes a chunk they split as 1024, 1024 and 952.
        for (qsizetype i = 0; i < plaintext.size(); ++i) {
            plaintext[i] = static_cast<char>(i * 7);
        }
        spec.plaintext = plaintext;
        return spec;
    }
    Capture small_capture(QByteArray* package = nullptr) {
        const jfv_test::VaultPackageSpec spec = small_spec();
        const QString path = guard_.work_path(QStringLiteral("small.jfv"));
        // The package is written only to be cut. It is read back for the caller when asked and
        // then deleted, so only the capture remains.
        jfv_test::write_package(jfv_test::build(spec), path);
        if (package != nullptr) {
            *package = jfv_test::read_file(path);
        }
        Capture capture = cut(path);
        QFile::remove(path);
        return capture;
    }
};

// Cut from packages that encryption wrote (a direct key's empty wrapped-key
// entries, a root key's two chunks at the chunk boundary, a sealed key), each
// capture reassembles into the identical file. The result holds the package
// facts but claims no authentication and no plaintext digest.
TEST_F(CaptureAssembly, ReassemblesEncryptedPackagesByteForByte) {
    struct Case {
        const char* name;
        KeyType type;
        qsizetype size;
    };
    // 33554433 bytes is 2^25 + 1; the direct-key case checks a package with no plaintext at all.
    const QList<Case> cases = {
        {"direct, empty input", KeyType::DirectContentKey, 0},
        {"root, two chunks", KeyType::RootKey, 33554433},
        {"intake", KeyType::VaultIntakeKey, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jfv_test::VaultPackageSpec spec;
        spec.key_type = c.type;
        const QString original = encrypt(spec, QByteArray(c.size, 'p'));
        const Capture capture = cut(original);
        // A direct key leaves both wrapped-key entries empty, so their base64url text is empty
        // too, and the capture must still reassemble.
        if (c.type == KeyType::DirectContentKey) {
            EXPECT_TRUE(capture.wrapped_ciphertext.isEmpty() && capture.wrapped_tag.isEmpty());
        }
        const jv::CaptureAssemblyRequest request = lay_out(capture);
        const jv::PackageInfo assembled = VaultVerification::assemble_capture(request);
        const QByteArray bytes = jfv_test::read_file(request.output_path);
        EXPECT_TRUE(bytes == jfv_test::read_file(original));

        const jv::PackageInfo inspected = VaultVerification::inspect(original);
        // The digest in the result must be that of the bytes written, and must equal what
        // inspecting the original finds.
        EXPECT_EQ(assembled.package_sha256, sha256_hex(bytes));
        EXPECT_EQ(assembled.package_sha256, inspected.package_sha256);
        EXPECT_EQ(assembled.object_uuid, inspected.object_uuid);
        EXPECT_EQ(assembled.vault_uuid, inspected.vault_uuid);
        EXPECT_EQ(assembled.chunk_count, inspected.chunk_count);
        EXPECT_EQ(assembled.total_plaintext_size, static_cast<std::uint64_t>(c.size));
        EXPECT_EQ(assembled.total_ciphertext_size, inspected.total_ciphertext_size);
        EXPECT_EQ(assembled.format_version, 1u);
        // assemble_capture is given no key, so nothing is authenticated and the plaintext digest
        // stays empty.
        EXPECT_FALSE(assembled.structural_manifest_authenticated);
        EXPECT_TRUE(assembled.plaintext_sha256.isEmpty());
        EXPECT_FALSE(assembled.content_only);
        struct stat status {};
        ASSERT_EQ(::stat(native(request.output_path).constData(), &status), 0);
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits. The output must
        // be owner read-write only, although the capture files were written 0644.
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        // Each case reuses the names capture, key.json and original.jfv, so all of them are
        // removed before the next case.
        QDir(guard_.work_path(QStringLiteral("capture"))).removeRecursively();
        QFile::remove(request.output_path);
        QFile::remove(original);
    }
}

// Every refusal, each from a valid base made wrong in one way (or in two, to
// show which test comes first). Nothing is written on any of them.
TEST_F(CaptureAssembly, RefusesMalformedCaptures) {
    // Cut once and copied for each case, so every case starts from the same valid capture.
    const Capture base = small_capture();
    using Edit = std::function<void(Capture&, jv::CaptureAssemblyRequest&)>;
    struct Case {
        const char* name;
        Edit before_layout; // edits the capture before it is written
        Edit after_layout;  // edits files or the request afterwards
        ErrorCategory category;
        const char* message;
    };
    // An Edit gets both the capture and the request. Before layout only the capture matters; after
    // layout the files exist, and an edit can change them or redirect the request's paths.
    const Edit none = [](Capture&, jv::CaptureAssemblyRequest&) {};
    const auto chunks_dir = [](const jv::CaptureAssemblyRequest& r) { return r.chunks_directory; };
    const auto replace_manifest_file = [](const QByteArray& bytes) {
        return Edit([bytes](Capture&, jv::CaptureAssemblyRequest& r) { jfv_test::write_file(r.manifest_path, bytes); });
    };
    // Sets one text member of Capture through a pointer to member, as in field(&Capture::version,
    // "1.5").
    const auto field = [](QByteArray Capture::*member, const QByteArray& value) {
        return Edit([member, value](Capture& c, jv::CaptureAssemblyRequest&) { c.*member = value; });
    };
    const auto manifest_member = [](const char* name, const QJsonValue& value) {
        return Edit([name, value](Capture& c, jv::CaptureAssemblyRequest&) {
            c.set_manifest(QString::fromLatin1(name), value);
        });
    };
    // Applies two edits in order, for the cases that show which of two faults is reported.
    const auto both = [](Edit first, Edit second) {
        return Edit([first, second](Capture& c, jv::CaptureAssemblyRequest& r) {
            first(c, r);
            second(c, r);
        });
    };
    // Several cases edit this text as bytes. Prefixing "{\"a\":1," keeps the members sorted
    // because "a" sorts before "capture_format", so that case fails on the member set and not on
    // canonical form.
    const QByteArray valid_text = base.text();

    // Pairs of cases fix the order between checks. A wrong capture_format is reported before
    // capture_version 1.5 reaches the integer rule, and a non-canonical metadata ciphertext before
    // the empty manifest tag's length. 1048577 bytes is one past 1 MiB. chunk_count 2147483648 is
    // one past the largest 32-bit signed int, while 2147483647 passes the range check and fails
    // only against the three chunk files present.
    const QList<Case> cases = {
        {"empty manifest path, output existing", none,
         [](Capture&, jv::CaptureAssemblyRequest& r) {
             // The output is planted too, yet the check for missing arguments must be reported
             // before the check for an existing output.
             r.manifest_path.clear();
             jfv_test::write_file(r.output_path, "x");
         },
         INVALID, "Capture manifest, chunks directory, and output are required."},
        {"empty chunks path", none, [](Capture&, jv::CaptureAssemblyRequest& r) { r.chunks_directory.clear(); },
         INVALID, "Capture manifest, chunks directory, and output are required."},
        {"existing output, missing manifest", none,
         [](Capture&, jv::CaptureAssemblyRequest& r) {
             // The output is checked before the manifest is looked at, so the IO error is reported
             // although the manifest is missing as well.
             jfv_test::write_file(r.output_path, "x");
             r.manifest_path += QStringLiteral(".missing");
         },
         IO, "Output exists. Use --overwrite to replace it."},
        {"missing manifest", none,
         [](Capture&, jv::CaptureAssemblyRequest& r) { r.manifest_path += QStringLiteral(".none"); }, PSI,
         "Capture manifest must be a bounded regular file."},
        {"manifest is a link to a valid file", none,
         [](Capture&, jv::CaptureAssemblyRequest& r) {
             const QString link = r.manifest_path + QStringLiteral(".link");
             // A link to the valid capture.json is still refused: the manifest path itself must
             // name a regular file.
             ASSERT_EQ(::symlink(native(r.manifest_path).constData(), native(link).constData()), 0);
             r.manifest_path = link;
         },
         PSI, "Capture manifest must be a bounded regular file."},
        {"manifest is a FIFO", none,
         [](Capture&, jv::CaptureAssemblyRequest& r) {
             r.manifest_path += QStringLiteral(".fifo");
             // The path now names a FIFO, which is not a regular file, so it is refused by type.
             ASSERT_EQ(::mkfifo(native(r.manifest_path).constData(), 0600), 0);
         },
         PSI, "Capture manifest must be a bounded regular file."},
        {"empty manifest", none, replace_manifest_file(QByteArray()), PSI,
         "Capture manifest must be a bounded regular file."},
        {"manifest of 1048577 bytes", none, replace_manifest_file(QByteArray(1048577, ' ')), PSI,
         "Capture manifest must be a bounded regular file."},
        {"not JSON", none, replace_manifest_file("{\"capture_format\":"), PSI,
         "Capture manifest is not a JSON object."},
        {"a JSON array", none, replace_manifest_file("[1]"), PSI, "Capture manifest is not a JSON object."},
        {"pretty-printed", none,
         replace_manifest_file(QJsonDocument::fromJson(valid_text).toJson(QJsonDocument::Indented)), PSI,
         "Capture manifest is not canonical JSON."},
        {"final line feed", none, replace_manifest_file(valid_text + '\n'), PSI,
         "Capture manifest is not canonical JSON."},
        {"members in another order", none,
         replace_manifest_file(
             "{\"capture_version\":1," +
             valid_text.mid(valid_text.indexOf("\"capture_format\"")).replace(",\"capture_version\":1", "")),
         PSI, "Capture manifest is not canonical JSON."},
        {"manifest member not in canonical form", none,
         replace_manifest_file(QByteArray(valid_text).replace("\"chunk_count\":", "\"chunk_count\": ")), PSI,
         "Capture manifest is not canonical JSON."},
        {"capture_version written 1.0", field(&Capture::version, "1.0"), none, PSI,
         "Capture manifest is not canonical JSON."},
        {"extra member", none, replace_manifest_file("{\"a\":1," + valid_text.mid(1)), PSI,
         "Capture manifest fields are invalid."},
        {"missing member", none, replace_manifest_file(QByteArray(valid_text).replace(",\"capture_version\":1", "")),
         PSI, "Capture manifest fields are invalid."},
        {"other capture_format", field(&Capture::format, "\"jorvelfile-verification-Capture\""), none, PSI,
         "Capture manifest fields are invalid."},
        {"capture_format a number", field(&Capture::format, "1"), none, PSI, "Capture manifest fields are invalid."},
        {"capture_version a string", field(&Capture::version, "\"1\""), none, PSI,
         "Capture manifest fields are invalid."},
        {"capture_version 2", field(&Capture::version, "2"), none, PSI, "Capture manifest fields are invalid."},
        {"capture_version 1.5", field(&Capture::version, "1.5"), none, PSI, "Manifest integer is invalid."},
        {"capture_format wrong before capture_version 1.5",
         both(field(&Capture::format, "\"x\""), field(&Capture::version, "1.5")), none, PSI,
         "Capture manifest fields are invalid."},
        {"manifest an array", field(&Capture::manifest, "[]"), none, PSI, "Capture manifest fields are invalid."},
        {"unknown manifest member", manifest_member("extra", 1), none, PSI, "jfv.json has unknown or missing fields."},
        {"manifest integer 1.5", manifest_member("chunk_count", 1.5), none, PSI, "Manifest integer is invalid."},
        {"format_version 0", manifest_member("format_version", 0), none, UNSUPPORTED,
         "Capture manifest format is unsupported."},
        {"other package_id", manifest_member("package_id", QStringLiteral("x")), none, UNSUPPORTED,
         "Capture manifest format is unsupported."},
        {"metadata_tag of 15 bytes", field(&Capture::metadata_tag, b64(QByteArray(15, 't'))), none, PSI,
         "Base64url value has an invalid length."},
        {"manifest_tag of 31 bytes", field(&Capture::manifest_tag, b64(QByteArray(31, 't'))), none, PSI,
         "Base64url value has an invalid length."},
        {"manifest_tag padded", field(&Capture::manifest_tag, b64(QByteArray(32, 't')) + "="), none, PSI,
         "Base64url value is not canonical."},
        {"metadata ciphertext not canonical before a short manifest tag",
         both(field(&Capture::metadata_ciphertext, "ab+c"), field(&Capture::manifest_tag, "")), none, PSI,
         "Base64url value is not canonical."},
        {"empty wrapped-key tag beside a ciphertext", field(&Capture::wrapped_tag, ""), none, PSI,
         "Capture fixed entry sizes are invalid."},
        {"wrapped-key tag of 17 bytes", field(&Capture::wrapped_tag, b64(QByteArray(17, 'w'))), none, PSI,
         "Capture fixed entry sizes are invalid."},
        {"wrapped-key ciphertext of 4097 bytes", field(&Capture::wrapped_ciphertext, b64(QByteArray(4097, 'w'))), none,
         PSI, "Capture fixed entry sizes are invalid."},
        {"metadata ciphertext of 262145 bytes", field(&Capture::metadata_ciphertext, b64(QByteArray(262145, 'm'))),
         none, PSI, "Capture fixed entry sizes are invalid."},
        {"missing chunks directory", none,
         [&](Capture&, jv::CaptureAssemblyRequest& r) { r.chunks_directory += QStringLiteral(".none"); }, PSI,
         "Capture chunks directory is invalid."},
        {"chunks directory is a link to it", none,
         [&](Capture&, jv::CaptureAssemblyRequest& r) {
             // The link resolves to the real chunks directory and is still refused, like the link
             // to the manifest.
             const QString link = r.chunks_directory + QStringLiteral(".link");
             ASSERT_EQ(::symlink(native(r.chunks_directory).constData(), native(link).constData()), 0);
             r.chunks_directory = link;
         },
         PSI, "Capture chunks directory is invalid."},
        {"chunks directory is a file", none,
         [&](Capture&, jv::CaptureAssemblyRequest& r) { r.chunks_directory = r.manifest_path; }, PSI,
         "Capture chunks directory is invalid."},
        {"chunk_count 0", manifest_member("chunk_count", 0), none, PSI, "Capture chunk count is invalid."},
        {"chunk_count 2147483648", manifest_member("chunk_count", 2147483648.0), none, PSI,
         "Capture chunk count is invalid."},
        {"huge chunk_count is not trusted", manifest_member("chunk_count", 2147483647), none, PSI,
         "Capture chunks are incomplete or unexpected."},
        {"extra regular file", none,
         [&](Capture&, jv::CaptureAssemblyRequest& r) { jfv_test::write_file(chunk_file(chunks_dir(r), 3), "x"); }, PSI,
         "Capture chunks are incomplete or unexpected."},
        {"extra subdirectory", none,
         [&](Capture&, jv::CaptureAssemblyRequest& r) { QDir(chunks_dir(r)).mkdir(QStringLiteral("sub")); }, PSI,
         "Capture chunks are incomplete or unexpected."},
        {"extra live link", none,
         [&](Capture&, jv::CaptureAssemblyRequest& r) {
             // A live link is counted as an entry, unlike the dangling link in the listing test,
             // so the entries no longer match chunk_count.
             ASSERT_EQ(::symlink(native(r.manifest_path).constData(),
                                 native(chunks_dir(r) + QStringLiteral("/l")).constData()),
                       0);
         },
         PSI, "Capture chunks are incomplete or unexpected."},
        {"missing chunk", none,
         [&](Capture&, jv::CaptureAssemblyRequest& r) { QFile::remove(chunk_file(chunks_dir(r), 2)); }, PSI,
         "Capture chunks are incomplete or unexpected."},
        {"extra file beside a missing chunk", none,
         [&](Capture&, jv::CaptureAssemblyRequest& r) {
             // Three entries remain, matching chunk_count, so this case fails on the entry names
             // and not on the count.
             QFile::rename(chunk_file(chunks_dir(r), 1), chunks_dir(r) + QStringLiteral("/other.bin"));
         },
         PSI, "Capture chunk entries are invalid."},
        {"chunk is a link", none,
         [&](Capture&, jv::CaptureAssemblyRequest& r) {
             // The chunk's bytes move beside capture.json, and the chunk's name becomes a link to
             // them, so only the entry's type is wrong.
             const QString chunk = chunk_file(chunks_dir(r), 0);
             QFile::rename(chunk, r.manifest_path + QStringLiteral(".chunk"));
             ASSERT_EQ(::symlink(native(r.manifest_path + QStringLiteral(".chunk")).constData(),
                                 native(chunk).constData()),
                       0);
         },
         PSI, "Capture chunk entries are invalid."},
        {"chunk is a directory", none,
         [&](Capture&, jv::CaptureAssemblyRequest& r) {
             // A directory under a chunk's name fails the entry check, while the extra
             // subdirectory under another name fails the count.
             QFile::remove(chunk_file(chunks_dir(r), 1));
             QDir().mkdir(chunk_file(chunks_dir(r), 1));
         },
         PSI, "Capture chunk entries are invalid."},
        {"chunk of 15 bytes", none,
         [&](Capture&, jv::CaptureAssemblyRequest& r) {
             // Replaces chunk 2 with 15 bytes, which the per-entry size check refuses.
             jfv_test::write_file(chunk_file(chunks_dir(r), 2), QByteArray(15, 'c'));
         },
         PSI, "Capture chunk entries are invalid."},
        {"chunk of 33554449 bytes", none,
         [&](Capture&, jv::CaptureAssemblyRequest& r) {
             // truncate extends the file with zero bytes up to 33554449, so no large buffer is
             // written here.
             ASSERT_EQ(::truncate(native(chunk_file(chunks_dir(r), 2)).constData(), 33554449), 0);
         },
         PSI, "Capture chunk entries are invalid."},
        {"sizes do not add up", manifest_member("total_ciphertext_size", 3049), none, PSI,
         "Capture ciphertext total does not match manifest."},
    };
    // Each case gets its own caseN directory, so links, FIFOs and renamed files from one case
    // cannot reach the next.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture = base;
        // before_layout edits only the capture; this request exists only to fill the Edit
        // signature.
        jv::CaptureAssemblyRequest unused;
        c.before_layout(capture, unused);
        const QString name = QStringLiteral("case%1").arg(index++);
        jv::CaptureAssemblyRequest request = lay_out(capture, name);
        const QString output = request.output_path;
        // Only the two cases that plant the output themselves, recognised by name, may leave a
        // file there; every other refusal must write nothing.
        const bool output_planted = QByteArray(c.name).contains("output existing") ||
                                    QByteArray(c.name).startsWith("existing output");
        c.after_layout(capture, request);
        EXPECT_ENGINE_FAILURE(VaultVerification::assemble_capture(request), c.category, c.message);
        EXPECT_EQ(QFile::exists(output), output_planted);
        QFile::remove(output);
        QDir(guard_.work_path(name)).removeRecursively();
    }
}

// Hidden entries, FIFOs and dangling links are not chunks: they are neither
// counted nor opened (a FIFO would block an open), so the capture still
// assembles into the original package.
TEST_F(CaptureAssembly, ListingIgnoresHiddenAndSystemEntries) {
    QByteArray package;
    const Capture capture = small_capture(&package);
    const jv::CaptureAssemblyRequest request = lay_out(capture);
    const QString dir = request.chunks_directory;
    // Each of these lies beside the three chunks: a dot file, a dot directory, a FIFO and a
    // dangling link, the last two with a .bin name.
    jfv_test::write_file(dir + QStringLiteral("/.hidden"), "h");
    QDir(dir).mkdir(QStringLiteral(".hidden-dir"));
    ASSERT_EQ(::mkfifo(native(dir + QStringLiteral("/pipe.bin")).constData(), 0600), 0);
    ASSERT_EQ(::symlink("nowhere", native(dir + QStringLiteral("/dangling.bin")).constData()), 0);
    engine_test::expect_returns_within(
        [&] {
            const jv::PackageInfo result = VaultVerification::assemble_capture(request);
            // Still three chunks, as in the base capture, so none of the four extra entries was
            // counted.
            EXPECT_EQ(result.chunk_count, 3u);
        },
        [&] {
            // Lets a blocked open of the FIFO return.
            const int fd = ::open(native(dir + QStringLiteral("/pipe.bin")).constData(), O_WRONLY | O_NONBLOCK);
            // Opened non-blocking with no reader on the FIFO, the write end fails with ENXIO, so
            // it is closed only when the open succeeded.
            if (fd >= 0) {
                ::close(fd);
            }
        });
    // The assembled bytes must equal the package the capture was cut from.
    EXPECT_TRUE(jfv_test::read_file(request.output_path) == package);
}

// Assembly checks structure only: wrong chunk bytes or a wrong manifest tag
// assemble without complaint, and only verification with the key finds them.
TEST_F(CaptureAssembly, ContentIsNotAuthenticatedHere) {
    const jfv_test::VaultPackageSpec spec = small_spec();
    const QString key_path = guard_.work_path(QStringLiteral("key.json"));
    jfv_test::write_key_file(key_path, jfv_test::key_file_json(spec));
    const jv::KeyFile key = VaultVerification::load_key_file(key_path);

    Capture flipped = small_capture();
    // Flips the lowest bit of byte 5 of the second chunk. The sizes stay the same, so every
    // structural check still passes.
    flipped.chunks[1][5] = static_cast<char>(flipped.chunks[1][5] ^ 1);
    Capture retagged = small_capture();
    // 32 bytes is a manifest tag length that assembly accepts, so only the tag's value is wrong.
    retagged.manifest_tag = b64(QByteArray(32, 'T'));
    int index = 0;
    for (const Capture& capture : {flipped, retagged}) {
        // Each capture gets its own directory and output, c0 and c1.
        const jv::CaptureAssemblyRequest request = lay_out(capture, QStringLiteral("c%1").arg(index++));
        const jv::PackageInfo result = VaultVerification::assemble_capture(request);
        EXPECT_FALSE(result.structural_manifest_authenticated);
        EXPECT_ENGINE_FAILURE(VaultVerification::verify_package(request.output_path, key, false),
                              ErrorCategory::AuthenticationFailed, "Authentication failed.");
    }
}

// With overwrite an existing file is replaced by a new owner-only one.
TEST_F(CaptureAssembly, OverwriteReplacesTheOutput) {
    QByteArray package;
    jv::CaptureAssemblyRequest request = lay_out(small_capture(&package));
    // The planted file is 0644, so the 0600 check below shows that its mode is not carried over to
    // the new output.
    jfv_test::write_file(request.output_path, "old", 0644);
    request.overwrite = true;
    VaultVerification::assemble_capture(request);
    EXPECT_TRUE(jfv_test::read_file(request.output_path) == package);
    struct stat status {};
    ASSERT_EQ(::stat(native(request.output_path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Counting hidden files too, the work directory must hold only the output: no temporary file
    // is left beside it, and small_capture already removed its package.
    EXPECT_EQ(QDir(guard_.work()).entryList(QDir::Hidden | QDir::Files).size(), 1);
}

} // namespace
