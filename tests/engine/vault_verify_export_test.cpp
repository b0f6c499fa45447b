// Export verification on builder-made packages: the shape checks run in
// their order and the object pairing after them, an export key pairs with
// exactly one package before anything in it is examined, a legacy package is
// refused, the content is checked before any plaintext goes out,
// decrypt-export publishes only a new file, and export key records the loader
// never makes are refused in their turn.

#include "built_package_test.h"

#include <gtest/gtest.h>

#include <QFile>

#include <sys/stat.h>

namespace jv = jf::verification;
using jfv_test::ExportKey;
using jfv_test::sha256_hex;
using jfv_test::VaultPackage;
using jfv_test::VaultPackageSpec;
using jv::ErrorCategory;
using jv::KeyType;
using namespace engine_test;

namespace {

// Failure messages shared by many rows below: the file-key wrap, the metadata key wrap and the
// metadata envelope each report their own parameter error.
const char* const k_wrap_parameters = "File-key wrap parameters are invalid.";
const char* const k_metadata_wrap_parameters = "Metadata key-wrap parameters are invalid.";
const char* const k_envelope_parameters = "Metadata envelope parameters are invalid.";

// Adds nothing to the shared fixture; the tests use its helpers, such as write_package, export_key
// and the work directory in guard_.
class VaultVerifyExport : public engine_test::BuiltPackageTest {};

// One row of the export table: the key type the package is built for, the damage done to the built
// package, the edit made to the export key's values, and the expected category and message.
struct ExportCase {
    const char* name;
    KeyType type;
    Damage damage;
    KeyEdit key;
    ErrorCategory category;
    const char* message; // nullptr: verifies
};

// Rows that combine two faults name only the one reported, so each pair fixes which check runs
// first; for example, "chunk size 134217728 and an unknown wrap" reports the chunk geometry, so
// geometry is checked before the wrap algorithm.
TEST_F(VaultVerifyExport, ExportShapeChecksRunInOrderAndThePairingAfterThem) {
    // other_object points the key at k_other_uuid; other_content_key swaps in 32 bytes of 0x0e.
    // Both leave the key's package digest as it was.
    const KeyEdit other_object = [](ExportKey& k) { k.object_uuid = k_other_uuid; };
    const KeyEdit other_content_key = [](ExportKey& k) { k.content_key = QByteArray(32, '\x0e'); };
    // Declares the metadata as wrapped by a root or scope key; over a direct-content-key wrap this
    // disagrees with the file-key wrap.
    const Damage root_metadata = member("metadata.key_source", QStringLiteral("root-or-scope-key"));
    const ExportCase cases[] = {
        {"intact direct", KeyType::DirectContentKey, k_intact, k_same_key, NONE, nullptr},
        {"intact root", KeyType::RootKey, k_intact, k_same_key, NONE, nullptr},
        {"intact scope", KeyType::ScopeKey, k_intact, k_same_key, NONE, nullptr},
        {"intact public share", KeyType::PublicShareKey, k_intact, k_same_key, NONE, nullptr},
        {"intact vault intake", KeyType::VaultIntakeKey, k_intact, k_same_key, NONE, nullptr},
        {"the largest observed version", KeyType::RootKey, k_intact,
         [](ExportKey& k) { k.observed_object_version = 2147483647; }, NONE, nullptr},
        // Never decrypted, never unwrapped: garbage of the right sizes passes.
        {"garbage envelope and wrapped key of valid sizes", KeyType::RootKey,
         [](VaultPackage& p) {
             // Each of the four entries keeps its length and only its bytes change, so every size
             // check still sees the builder's sizes.
             for (const char* name : {"metadata/ciphertext.bin", "metadata/tag.bin", "wrapped-file-key/ciphertext.bin",
                                      "wrapped-file-key/tag.bin"}) {
                 // The entry is read before it is replaced, to take its current size.
                 const QString entry = QString::fromLatin1(name);
                 jfv_test::set_entry(p, entry, QByteArray(p.entry(entry).size(), '\x5a'));
             }
         },
         k_same_key, NONE, nullptr},
        {"package version 2 and chunk size 134217728", KeyType::DirectContentKey,
         both(member("package_version", 2), member("chunk_plaintext_size", 134217728)), k_same_key, UNSUPPORTED,
         "Export verification requires a supported V1 package."},
        {"chunk size 134217728 and an unknown wrap", KeyType::RootKey,
         both(member("chunk_plaintext_size", 134217728), member("file_key_wrap.algorithm", QStringLiteral("AES-KW"))),
         k_same_key, PSI, "Package chunk geometry is invalid."},
        {"an unknown wrap and a 23-byte nonce", KeyType::RootKey,
         both(member("file_key_wrap.algorithm", QStringLiteral("AES-KW")), k_short_wrap_nonce), k_same_key, UNSUPPORTED,
         "File-key wrap is unsupported."},
        // wrap_valid: key_source, version, recipient_key_version, then the nonce.
        {"wrap key source direct on XChaCha and a 23-byte nonce", KeyType::RootKey,
         both(member("file_key_wrap.key_source", QStringLiteral("direct-content-key")), k_short_wrap_nonce), k_same_key,
         PSI, k_wrap_parameters},
        {"wrap version 2 and a 23-byte nonce", KeyType::ScopeKey,
         both(member("file_key_wrap.version", 2), k_short_wrap_nonce), k_same_key, PSI, k_wrap_parameters},
        {"wrap recipient version 1 and a 23-byte nonce", KeyType::PublicShareKey,
         both(member("file_key_wrap.recipient_key_version", 1), k_short_wrap_nonce), k_same_key, PSI,
         k_wrap_parameters},
        {"a 23-byte nonce and a 31-byte wrapped key", KeyType::RootKey,
         both(k_short_wrap_nonce,
              [](VaultPackage& p) {
                  // With the 23-byte nonce as well, the nonce's length error is reported, not the
                  // wrap-parameter error the 31-byte key gives alone, so the nonce is checked
                  // first.
                  jfv_test::set_entry(p, QStringLiteral("wrapped-file-key/ciphertext.bin"), QByteArray(31, 'w'));
              }),
         k_same_key, PSI, k_bad_length},
        {"a padded nonce", KeyType::RootKey,
         member("file_key_wrap.nonce", jv::b64url(QByteArray(23, '\x17')) + QStringLiteral("=")), k_same_key, PSI,
         k_not_canonical},
        {"a 31-byte wrapped key", KeyType::RootKey,
         [](VaultPackage& p) {
             // Alone, a 31-byte wrapped key is reported as a wrap-parameter error, not as a bad
             // length.
             jfv_test::set_entry(p, QStringLiteral("wrapped-file-key/ciphertext.bin"), QByteArray(31, 'w'));
         },
         k_same_key, PSI, k_wrap_parameters},
        {"a direct wrap with a 16-byte tag", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             // A direct wrap with a 16-byte tag is refused as a wrap-parameter error.
             jfv_test::set_entry(p, QStringLiteral("wrapped-file-key/tag.bin"), QByteArray(16, 't'));
         },
         k_same_key, PSI, k_wrap_parameters},
        {"an intake wrap with recipient version 0", KeyType::VaultIntakeKey,
         member("file_key_wrap.recipient_key_version", 0), k_same_key, PSI, k_wrap_parameters},
        {"wrap version 2 and an upper-case vault UUID", KeyType::RootKey,
         both(member("file_key_wrap.version", 2),
              member("metadata.vault_uuid", QStringLiteral("11111111-2222-4333-8444-55555555555A"))),
         k_same_key, PSI, k_wrap_parameters},
        {"an upper-case vault UUID and an 11-byte metadata nonce", KeyType::RootKey,
         both(member("metadata.vault_uuid", QStringLiteral("11111111-2222-4333-8444-55555555555A")),
              k_short_metadata_nonce),
         k_same_key, PSI, "Object UUID is not canonical lowercase UUIDv4."},
        {"an 11-byte metadata nonce and generation 0", KeyType::RootKey, both(k_short_metadata_nonce, k_generation_0),
         k_same_key, PSI, k_bad_length},
        {"aad algorithm 3", KeyType::DirectContentKey, member("metadata.aad_algorithm", 3), k_same_key, PSI,
         k_envelope_parameters},
        {"generation 0 and root-or-scope metadata over a direct wrap", KeyType::DirectContentKey,
         both(k_generation_0, root_metadata), k_same_key, PSI, k_envelope_parameters},
        {"root-or-scope metadata over a direct wrap", KeyType::DirectContentKey, root_metadata, k_same_key, PSI,
         k_metadata_wrap_parameters},
        {"direct metadata over a root wrap", KeyType::RootKey,
         member("metadata.key_source", QStringLiteral("direct-content-key")), k_same_key, PSI,
         k_metadata_wrap_parameters},
        {"root metadata with recipient version 1", KeyType::ScopeKey, member("metadata.recipient_key_version", 1),
         k_same_key, PSI, k_metadata_wrap_parameters},
        {"intake metadata with wrap algorithm 0", KeyType::VaultIntakeKey, member("metadata.wrap_algorithm", 0),
         k_same_key, PSI, k_metadata_wrap_parameters},
        {"intake metadata with a 1159-byte wrapped key", KeyType::VaultIntakeKey,
         member("metadata.wrapped_key", jv::b64url(QByteArray(1159, 'k'))), k_same_key, PSI, k_bad_length},
        // The object pairing only after every shape check, the content after it.
        {"root-or-scope metadata over a direct wrap, key for another object", KeyType::DirectContentKey, root_metadata,
         other_object, PSI, k_metadata_wrap_parameters},
        {"key for another object", KeyType::RootKey, k_intact, other_object, AUTH, k_pairing_failed},
        {"key for another object with another content key", KeyType::RootKey, k_intact,
         [&](ExportKey& k) {
             // Both edits at once still report the pairing failure, so the object pairing comes
             // before any use of the content key.
             other_object(k);
             other_content_key(k);
         },
         AUTH, k_pairing_failed},
        {"another content key", KeyType::RootKey, k_intact, other_content_key, AUTH, k_auth_failed},
        {"the plaintext total off by one", KeyType::ScopeKey, member("total_plaintext_size", 2501), k_same_key, PSI,
         "Chunk layout is invalid."},
        {"a flipped manifest tag", KeyType::ScopeKey,
         [](VaultPackage& p) { jfv_test::flip_byte(p, QStringLiteral("manifest/tag.bin"), 0); }, k_same_key, AUTH,
         k_auth_failed},
        {"a flipped chunk", KeyType::DirectContentKey, k_flip_chunk_0, k_same_key, AUTH, k_auth_failed},
    };
    // Each row starts from a freshly built package, so one row's damage never reaches the next.
    for (const ExportCase& c : cases) {
        SCOPED_TRACE(c.name);
        VaultPackageSpec spec;
        spec.key_type = c.type;
        // 2500 bytes in chunks of 1024 give three chunks (1024 + 1024 + 452), which is the
        // chunk_count checked on success; the "off by one" row sets the total to 2501.
        spec.plaintext = pattern(2500);
        VaultPackage package = jfv_test::build(spec);
        c.damage(package);
        // Taken after the damage, so the key's values come from the damaged package; 3 is the
        // observed object version compared on success.
        ExportKey values = jfv_test::export_key_of(package, 3);
        c.key(values);
        const QString path = write_package(package);
        const jv::KeyFile key_file = export_key(values);
        jv::PackageInfo info;
        // On failure info is left default-constructed, and only the failure is compared.
        const engine_test::Failure failure =
            engine_test::failure_of([&] { info = jv::VaultVerification::verify_export(path, key_file); });
        expect_outcome(failure, c.category, c.message);
        // A null message marks a row that must verify; only then are the reported fields compared
        // with the spec and the key.
        if (c.message == nullptr) {
            EXPECT_EQ(info.plaintext_sha256, sha256_hex(spec.plaintext));
            // The reported package digest must equal the one the export key carries.
            EXPECT_EQ(info.package_sha256, values.package_sha256);
            EXPECT_EQ(info.object_uuid, spec.object_uuid);
            EXPECT_EQ(info.vault_uuid, spec.vault_uuid);
            EXPECT_EQ(info.chunk_count, 3u);
            EXPECT_EQ(info.format_version, 1u);
            // Export verification reports the structural manifest as authenticated and the result
            // as content only.
            EXPECT_TRUE(info.structural_manifest_authenticated);
            EXPECT_TRUE(info.content_only);
            EXPECT_EQ(info.observed_object_version, values.observed_object_version);
        }
    }
}

// The export key's digest names one package: any other file, even one that is
// no container at all, fails the pairing before it is read.
TEST_F(VaultVerifyExport, AnExportKeyForAnotherPackageFailsBeforeTheContainerIsRead) {
    // A 1500-byte root-key package whose export key names this package's digest.
    VaultPackageSpec spec;
    spec.key_type = KeyType::RootKey;
    spec.plaintext = pattern(1500);
    const VaultPackage package = jfv_test::build(spec);
    const ExportKey values = jfv_test::export_key_of(package);
    const jv::KeyFile key_file = export_key(values);

    // A copy whose manifest claims 7 chunks: it is still a ZIP container but fails when its chunks
    // are read.
    VaultPackage broken = package;
    jfv_test::set_manifest_member(broken, QStringLiteral("chunk_count"), 7);
    // Files that are not the key's package, each with the failure a read of it gives: plain text,
    // an empty file, and the broken container.
    const struct {
        QByteArray bytes;
        const char* read_failure;
    } others[] = {
        {QByteArray("not a package at all\n"), "Expected a local ZIP entry header."},
        {QByteArray(), "Archive ends unexpectedly."},
        {jfv_test::pack(broken), "Chunk entries are incomplete."},
    };
    const QString output = guard_.work_path(QStringLiteral("plain.out"));
    // Every file is written to the same path, replacing the one before.
    for (const auto& [bytes, read_failure] : others) {
        SCOPED_TRACE(read_failure);
        const QString path = guard_.work_path(QStringLiteral("other.jfv"));
        jfv_test::write_file(path, bytes);
        // The key's digest belongs to the original package, so this file fails the pairing
        // whatever it holds, even when empty.
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(path, key_file), AUTH, k_pairing_failed);
        // Before the output is examined too: an existing one stays as it is.
        jfv_test::write_file(output, "old");
        // decrypt-export fails the pairing before it looks at the output, so the existing output
        // keeps its bytes.
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt_export(path, key_file, output), AUTH, k_pairing_failed);
        EXPECT_EQ(jfv_test::read_file(output), QByteArray("old"));
        QFile::remove(output);

        // With the digest of that very file, the pairing passes and the file
        // fails where any package read fails.
        ExportKey own = values;
        // With the digest of the file actually written, the pairing passes and the read failure
        // listed for that file is the one reported.
        own.package_sha256 = sha256_hex(bytes);
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(path, export_key(own)), PSI, read_failure);
    }
    // A missing file fails at the open, which comes before the digest comparison, so it reports IO
    // and not a pairing failure.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(guard_.work_path(QStringLiteral("missing.jfv")),
                                                               key_file),
                          IO, "Could not open package.");
}

// A builder-made legacy package with its own export key: the digest pairs,
// the format does not.
TEST_F(VaultVerifyExport, ExportVerificationRefusesALegacyPackage) {
    // A legacy package built for a direct content key, with an export key taken from that very
    // package.
    const VaultPackage package = jfv_test::build(legacy_spec(KeyType::DirectContentKey));
    const QString path = write_package(package);
    const jv::KeyFile key_file = export_key(jfv_test::export_key_of(package));
    // The pairing passes, since the key names this package's digest, yet the format is refused.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(path, key_file), UNSUPPORTED,
                          "Export verification requires a supported V1 package.");
    // decrypt-export refuses the legacy format the same way.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt_export(path, key_file,
                                                                guard_.work_path(QStringLiteral("plain.out"))),
                          UNSUPPORTED, "Export verification requires a supported V1 package.");
    // Neither call leaves an output file or any other file in the work directory.
    expect_work_holds({QStringLiteral("p.jfv"), QStringLiteral("export.json")});
}

// Under a wrong content key the manifest tag fails before any chunk is
// decrypted, so nothing reaches the output; a bad chunk 1 only after chunk 0
// went out.
TEST_F(VaultVerifyExport, ExportContentIsCheckedBeforeAnyPlaintextGoesOut) {
    // A 2500-byte scope-key package with byte 7 of chunk 1 flipped: chunk 0 still authenticates
    // and chunk 1 does not.
    VaultPackageSpec spec;
    spec.key_type = KeyType::ScopeKey;
    spec.plaintext = pattern(2500);
    VaultPackage package = jfv_test::build(spec);
    jfv_test::flip_byte(package, jfv_test::chunk_name(1), 7);
    const QString path = write_package(package);
    ExportKey values = jfv_test::export_key_of(package);
    // Each case gives a key edit and the bytes expected to reach the output before the failure.
    const struct {
        const char* name;
        KeyEdit edit;
        QByteArray written;
    } cases[] = {
        {"the package's content key", k_same_key, spec.plaintext.left(1024)},
        {"another content key", [](ExportKey& k) { k.content_key = QByteArray(32, '\x0e'); }, QByteArray()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportKey edited = values;
        c.edit(edited);
        const jv::KeyFile key_file = export_key(edited);
        // Loads with the edited key's digest and calls validate_export directly, so with_output
        // can record what was written to the output descriptor.
        const jv::Loaded loaded = jv::load(path, edited.package_sha256);
        const Outcome outcome =
            with_output([&](const jv::OutputDescriptor* output) { jv::validate_export(loaded, key_file, output); });
        // Both cases end in the same authentication failure; only the written bytes tell the
        // failure points apart.
        expect_outcome(outcome.failure, AUTH, k_auth_failed);
        EXPECT_EQ(outcome.written, c.written);
    }
}

// decrypt-export on a public-share package, with observed object version 9 in the key.
TEST_F(VaultVerifyExport, DecryptExportPublishesOnlyANewFileAfterThePairing) {
    VaultPackageSpec spec;
    spec.key_type = KeyType::PublicShareKey;
    spec.plaintext = pattern(3000);
    const VaultPackage package = jfv_test::build(spec);
    const QString path = write_package(package);
    const ExportKey values = jfv_test::export_key_of(package, 9);
    const jv::KeyFile key_file = export_key(values);
    const QString output = guard_.work_path(QStringLiteral("plain.out"));

    const jv::PackageInfo info = jv::VaultVerification::decrypt_export(path, key_file, output);
    // The whole plaintext of 3000 bytes reaches the new output file.
    EXPECT_EQ(jfv_test::read_file(output), spec.plaintext);
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(output).constData(), &status), 0);
    // The permission bits, masked with 07777, must be exactly owner read and write.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_TRUE(info.content_only);
    // The observed version comes back from the export key as given, 9.
    EXPECT_EQ(info.observed_object_version, 9u);
    EXPECT_EQ(info.package_sha256, values.package_sha256);
    EXPECT_EQ(info.plaintext_sha256, sha256_hex(spec.plaintext));

    // An existing file is refused after the pairing, whatever the package
    // holds, and is left untouched; there is no replacing variant.
    jfv_test::write_file(output, "old");
    // An existing output is refused with IO, and decrypt-export takes no overwrite argument to
    // replace it.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt_export(path, key_file, output), IO,
                          "Output exists. Use --overwrite to replace it.");
    VaultPackage unsupported = package;
    // An aad algorithm of 3 fails the envelope check; the package gets its own export key, so the
    // pairing passes.
    jfv_test::set_manifest_member(unsupported, QStringLiteral("metadata.aad_algorithm"), 3);
    const QString unsupported_path = write_package(unsupported, QStringLiteral("aad3.jfv"));
    const jv::KeyFile unsupported_key = export_key(jfv_test::export_key_of(unsupported));
    // With the output present, the existence check is reported ahead of the envelope check, so it
    // runs after the pairing but before the shape checks.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt_export(unsupported_path, unsupported_key, output), IO,
                          "Output exists. Use --overwrite to replace it.");
    EXPECT_EQ(jfv_test::read_file(output), QByteArray("old"));
    QFile::remove(output);
    // Once the output is gone, the same package reports its envelope parameters.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt_export(unsupported_path, unsupported_key, output), PSI,
                          k_envelope_parameters);

    // A failure after the pairing leaves no output and no hidden file.
    ExportKey wrong = values;
    // A wrong content key fails after the pairing; the work listing then shows that no output and
    // no leftover hidden file remain.
    wrong.content_key = QByteArray(32, '\x0e');
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt_export(path, export_key(wrong), output), AUTH, k_auth_failed);
    expect_work_holds({QStringLiteral("p.jfv"), QStringLiteral("aad3.jfv"), QStringLiteral("export.json")});
}

// Export key records the loader never makes: an incomplete one is refused
// before anything is read; content key text that does not decode is refused
// only after the shape checks and the object pairing.
TEST_F(VaultVerifyExport, HandMadeExportKeysAreRefusedInTheirTurn) {
    VaultPackageSpec spec;
    spec.plaintext = pattern(1100);
    const VaultPackage package = jfv_test::build(spec);
    const QString path = write_package(package);
    const ExportKey values = jfv_test::export_key_of(package);
    // Builds a verification key record by hand, skipping the loader; the package digest is always
    // the package's real one, so only the content key text, the object and the observed version
    // vary.
    const auto make = [&values](const QByteArray& content, const QString& object, std::uint64_t observed) {
        jv::KeyFile k;
        k.type = KeyType::VaultContentVerificationKey;
        k.export_content_key_b64url = content;
        k.export_object_uuid = object;
        k.export_package_sha256 = values.package_sha256;
        k.export_observed_object_version = observed;
        return k;
    };
    // good is the content key as base64url text. bad has 43 characters, the unpadded base64url
    // length of 32 bytes (32 × 4 / 3 rounded up), but '!' is outside the base64url alphabet.
    const QByteArray good = jv::b64url(values.content_key).toLatin1();
    const QByteArray bad(43, '!');

    // An observed version of 0 makes the record incomplete, and it is refused as an invalid export
    // key.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(path, make(good, values.object_uuid, 0)), INVALID,
                          "Export verification requires a valid Vault export key.");
    // A 42-character content key is refused the same way as the record with version 0.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(path, make(good.chopped(1), values.object_uuid, 1)),
                          INVALID, "Export verification requires a valid Vault export key.");
    // With the right object, text that does not decode is refused as non-canonical base64url.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(path, make(bad, values.object_uuid, 1)), INVALID,
                          "Key material is not canonical base64url.");
    // With another object the pairing failure is reported instead, so the content key text is
    // decoded only after the object pairing.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(path, make(bad, k_other_uuid, 1)), AUTH,
                          k_pairing_failed);
    // The complete record with the real key text verifies and gives the package's plaintext
    // digest.
    EXPECT_EQ(jv::VaultVerification::verify_export(path, make(good, values.object_uuid, 1)).plaintext_sha256,
              package.plaintext_sha256);
}

} // namespace
