// The whole-package operations on builder-made packages: the legacy opt-in is
// tested after the load, full keys and export keys each go only to their own
// operations, tested before the package or the output is looked at, and a
// package handed over open is the one verified.

#include "built_package_test.h"
#include "memory_scan.h"
#include "secret_cleanup.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace jv = jf::verification;
using jfv_test::VaultPackage;
using jfv_test::VaultPackageSpec;
using jv::ErrorCategory;
using jv::KeyType;
using namespace engine_test;

namespace {

class VaultVerification : public engine_test::BuiltPackageTest {};

TEST_F(VaultVerification, TheOptInIsTestedAfterTheLoad) {
    const VaultPackageSpec spec = legacy_spec(KeyType::RootKey);
    const struct {
        const char* name;
        Damage damage;
        ErrorCategory category;
        const char* message;
        // With the opt-in instead.
        ErrorCategory opted_category;
        const char* opted_message; // nullptr: verifies
    } cases[] = {
        {"intact", k_intact, OPT_IN, "Legacy V0 requires --allow-legacy-v0.", NONE, nullptr},
        // The legacy checks run only once the opt-in is given.
        {"chunk size 1024", member("chunk_plaintext_size", 1024), OPT_IN, "Legacy V0 requires --allow-legacy-v0.",
         UNSUPPORTED, k_legacy_format},
        {"a 32-byte manifest tag",
         [](VaultPackage& p) { jfv_test::set_entry(p, QStringLiteral("manifest/tag.bin"), QByteArray(32, '\x01')); },
         PSI, "Package fixed entries are incomplete.", PSI, "Package fixed entries are incomplete."},
        {"a chunk count of 2", member("chunk_count", 2), PSI, "Chunk entries are incomplete.", PSI,
         "Chunk entries are incomplete."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultPackage package = jfv_test::build(spec);
        c.damage(package);
        const QString path = write_package(package);
        const jv::KeyFile key_file = key(package.key_file);
        const QString output = guard_.work_path(QStringLiteral("plain.out"));
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(path, key_file, false), c.category, c.message);
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt(path, key_file, output, false, false), c.category,
                              c.message);
        // The replacing path opens its save file first, and still leaves the
        // existing output as it was.
        jfv_test::write_file(output, "old");
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt(path, key_file, output, true, false), c.category,
                              c.message);
        EXPECT_EQ(jfv_test::read_file(output), QByteArray("old"));
        QFile::remove(output);
        const engine_test::Failure opted =
            engine_test::failure_of([&] { (void)jv::VaultVerification::verify_package(path, key_file, true); });
        expect_outcome(opted, c.opted_category, c.opted_message);
        expect_work_holds({QStringLiteral("p.jfv"), QStringLiteral("k.json")});
    }
}

// Full keys and export keys each have their own operations; the key is tested
// before the package or the output is looked at.
TEST_F(VaultVerification, KeysGoOnlyToTheirOwnOperations) {
    VaultPackageSpec spec;
    spec.key_type = KeyType::RootKey;
    spec.plaintext = pattern(1200);
    const VaultPackage package = jfv_test::build(spec);
    const QString path = write_package(package);
    const jv::KeyFile full = key(package.key_file);
    const jv::KeyFile exported = export_key(jfv_test::export_key_of(package));
    const QString missing = guard_.work_path(QStringLiteral("missing.jfv"));
    const QString existing = guard_.work_path(QStringLiteral("existing.out"));
    jfv_test::write_file(existing, "old");
    const QString output = guard_.work_path(QStringLiteral("plain.out"));

    for (const QString& package_path : {path, missing}) {
        SCOPED_TRACE(package_path.toStdString());
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(package_path, full), INVALID,
                              "Export verification requires a valid Vault export key.");
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt_export(package_path, full, output), INVALID,
                              "Export verification requires a valid Vault export key.");
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(package_path, exported, false), INVALID,
                              "Export keys require verify-export or decrypt-export.");
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(package_path, exported, true), INVALID,
                              "Export keys require verify-export or decrypt-export.");
        for (const bool overwrite : {false, true}) {
            EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt(package_path, exported, existing, overwrite, false),
                                  INVALID, "Export keys require decrypt-export.");
        }
    }
    EXPECT_EQ(jfv_test::read_file(existing), QByteArray("old"));
    EXPECT_ENGINE_FAILURE((void)jv::VaultVerification::load_export_key_file(guard_.work_path(QStringLiteral("k.json"))),
                          INVALID, "Export verification requires a Vault export key.");

    // The right pair works.
    EXPECT_TRUE(jv::VaultVerification::verify_export(path, exported).content_only);
    EXPECT_FALSE(jv::VaultVerification::verify_package(path, full, false).content_only);
    expect_work_holds({QStringLiteral("p.jfv"), QStringLiteral("k.json"), QStringLiteral("export.json"),
                       QStringLiteral("existing.out")});
}

// Verifying a package the caller holds open reads that file, whatever its name
// leads to by now, and closes it, and gives the digest of what it captured,
// also when a later check fails; the key is tested first, then the
// descriptor, which must be open on a regular file, and neither failure
// captures anything.
TEST_F(VaultVerification, AnOpenPackageIsTheOneVerified) {
    VaultPackageSpec spec;
    spec.key_type = KeyType::RootKey;
    spec.plaintext = pattern(1200);
    const VaultPackage package = jfv_test::build(spec);
    const QString path = write_package(package);
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(jfv_test::read_file(path), QCryptographicHash::Sha256).toHex());
    const jv::KeyFile full = key(package.key_file);
    const jv::KeyFile exported = export_key(jfv_test::export_key_of(package));
    const auto opened = [](const QString& name) {
        return ::open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC);
    };
    const QString moved = guard_.work_path(QStringLiteral("moved.jfv"));

    for (const bool export_mode : {false, true}) {
        SCOPED_TRACE(export_mode ? "verify_export" : "verify_package");
        jv::Descriptor held(opened(path));
        // Another file now stands at the name.
        ASSERT_TRUE(QFile::rename(path, moved));
        jfv_test::write_file(path, "not a package");
        QString captured;
        const jv::PackageInfo info = export_mode ? jv::VaultVerification::verify_export(held, exported, captured)
                                                 : jv::VaultVerification::verify_package(held, full, false, captured);
        EXPECT_EQ(info.package_sha256, digest);
        EXPECT_EQ(captured, digest);
        EXPECT_EQ(info.content_only, export_mode);
        EXPECT_EQ(held.get(), -1);

        jv::Descriptor other(opened(path));
        const engine_test::Failure failure = engine_test::failure_of([&] {
            (void)(export_mode ? jv::VaultVerification::verify_export(other, exported, captured)
                               : jv::VaultVerification::verify_package(other, full, false, captured));
        });
        EXPECT_EQ(failure.category, export_mode ? AUTH : PSI);
        EXPECT_EQ(failure.message, export_mode ? "Package/key pairing failed." : "Expected a local ZIP entry header.");
        EXPECT_EQ(captured,
                  QString::fromLatin1(QCryptographicHash::hash("not a package", QCryptographicHash::Sha256).toHex()));
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_TRUE(QFile::rename(moved, path));
    }

    jv::Descriptor none;
    QString captured;
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(none, exported, false, captured), INVALID,
                          "Export keys require verify-export or decrypt-export.");
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(none, full, captured), INVALID,
                          "Export verification requires a valid Vault export key.");
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(none, full, false, captured), IO,
                          "Could not open package.");
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(none, exported, captured), IO,
                          "Could not open package.");
    jv::Descriptor directory(opened(guard_.work()));
    ASSERT_GE(directory.get(), 0);
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(directory, full, false, captured), IO,
                          "Could not open package.");
    EXPECT_EQ(captured, QString());
    expect_work_holds({QStringLiteral("p.jfv"), QStringLiteral("k.json"), QStringLiteral("export.json")});
}

// No copy of the decrypted protected metadata outlives verification or
// decryption, in either format. Its name is random and the test only ever
// holds it masked or encrypted, so a copy the scan finds is the engine's.
TEST_F(VaultVerification, NoCopyOfTheProtectedNameOutlivesTheOperations) {
    JFV_SKIP_MEMORY_SCAN_UNDER_ASAN();
    std::string copies;
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "format 0" : "format 1");
        // Made before anything runs: nothing may allocate between the
        // operations and the scan.
        const jfv_test::MaskedSecret name = jfv_test::MaskedSecret::random(24).base64url();
        const jfv_test::MaskedSecret wide = name.utf16();
        const std::vector<const jfv_test::MaskedSecret*> forms = {&name, &wide};

        // Built with a placeholder of the name's length, then sealed again
        // with the name in its place from a buffer sized once and wiped once
        // sealed.
        VaultPackageSpec spec = legacy ? legacy_spec(KeyType::RootKey) : VaultPackageSpec{};
        spec.display_name = QString(static_cast<qsizetype>(name.size()), QLatin1Char('@'));
        VaultPackage package = jfv_test::build(spec);
        {
            const QByteArray placeholder = package.protected_metadata;
            const qsizetype at = placeholder.indexOf(spec.display_name.toLatin1());
            ASSERT_GE(at, 0);
            std::vector<char> clear;
            clear.reserve(static_cast<std::size_t>(placeholder.size()));
            clear.insert(clear.end(), placeholder.begin(), placeholder.begin() + at);
            name.append_clear_to(clear);
            clear.insert(clear.end(), placeholder.begin() + at + static_cast<qsizetype>(name.size()),
                         placeholder.end());
            const QByteArray text(clear.data(), static_cast<qsizetype>(clear.size()));
            jfv_test::wipe(clear);
            jfv_test::set_protected_metadata(package, text);
            {
                // The scan sees the name where it is held: as 8-bit text in
                // the metadata, as UTF-16 text in a QString.
                QString wide_text = QString::fromLatin1(text);
                const std::vector<QStringList> held = jfv_test::find_in_writable_memory(forms);
                EXPECT_FALSE(held[0].isEmpty()) << "the name as 8-bit text, held";
                EXPECT_FALSE(held[1].isEmpty()) << "the name as UTF-16 text, held";
                jv::secure_cleanse_memory(wide_text.data(), static_cast<std::size_t>(wide_text.size()) * sizeof(QChar));
            }
            // The package shares this storage: wiped in place for both.
            jv::secure_cleanse_memory(const_cast<char*>(text.constData()), static_cast<std::size_t>(text.size()));
        }
        const Written written = write(package, package.key_file);
        const QString output = guard_.work_path(QStringLiteral("plain.out"));

        EXPECT_EQ(jv::VaultVerification::verify_package(written.package, written.key, legacy).plaintext_sha256,
                  package.plaintext_sha256);
        EXPECT_EQ(jv::VaultVerification::decrypt(written.package, written.key, output, false, legacy).plaintext_sha256,
                  package.plaintext_sha256);
        const std::vector<QStringList> found = jfv_test::find_in_writable_memory(forms);
        for (std::size_t i = 0; i < forms.size(); ++i) {
            if (!found[i].isEmpty()) {
                copies += std::string(legacy ? "format 0" : "format 1") + ": the name as " +
                          (i == 0 ? "8-bit" : "UTF-16") + " text at " +
                          found[i].join(QStringLiteral(", ")).toStdString() + "\n";
            }
        }
        QFile::remove(output);
    }
    EXPECT_EQ(copies, "");
}

} // namespace
