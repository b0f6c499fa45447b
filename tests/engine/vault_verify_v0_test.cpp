// Legacy format 0 verification on builder-made packages: every key kind
// verifies and decrypts, each package wrong in two ways reports the fault
// whose check runs first (with the format 1 outcome of the same damage beside
// it where the orders differ), and late chunk and totals faults are found only
// after the earlier plaintext reached the output.

#include "built_package_test.h"

#include <gtest/gtest.h>

#include <QFile>

namespace jv = jf::verification;
using jfv_test::Retag;
using jfv_test::sha256_hex;
using jfv_test::VaultPackage;
using jfv_test::VaultPackageSpec;
using jv::ErrorCategory;
using jv::KeyType;
using namespace engine_test;

namespace {

// Expected format 0 message when an envelope value is refused. The order table expects it for
// generation 0, for object kind 'link' and for AAD algorithm 3, each time before a short nonce is
// looked at.
const char* const k_legacy_envelope = "Legacy metadata envelope is invalid.";
// Expected format 0 message when the protected metadata holds a member that belongs to format 1.
// The table shows that presence alone fails: an empty legacy_file_base_nonce_b64 fails, and so
// does a tag commitment equal to the stored tag.
const char* const k_commitment_field = "Legacy metadata contains a V1 commitment field.";

// Adds nothing of its own. Each test relies on the helpers of BuiltPackageTest: write_package,
// key, guard_, with_output, expect_outcome and expect_work_holds.
class VaultVerifyV0 : public engine_test::BuiltPackageTest {};

// ---- Legacy packages that verify ---------------------------------------------------

TEST_F(VaultVerifyV0, LegacyPackagesOfEveryKeyKindVerifyAndDecryptWithTheOptIn) {
    // One row per key kind, with the empty and 128 MiB chunk edge cases. chunk_size replaces the
    // spec's chunk size after legacy_spec, so every row still makes a single chunk.
    const struct {
        const char* name;
        KeyType type;
        std::uint64_t chunk_size;
        qsizetype plaintext_size;
    } cases[] = {
        {"direct", KeyType::DirectContentKey, k_cps, 700},
        {"direct, empty", KeyType::DirectContentKey, k_cps, 0},
        {"direct, 128 MiB chunks", KeyType::DirectContentKey, 134217728, 5000},
        {"root", KeyType::RootKey, k_cps, 1},
        {"scope, 128 MiB chunks", KeyType::ScopeKey, 134217728, 700},
        {"public share", KeyType::PublicShareKey, k_cps, 2048},
        {"vault intake", KeyType::VaultIntakeKey, k_cps, 700},
    };
    // Each row builds, writes, verifies and decrypts its own package. The plaintext fits in one
    // chunk, so the expected ciphertext total is plaintext plus one 16-byte tag: 700 gives 716,
    // and 0 gives 16 with chunk_count still 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultPackageSpec spec = legacy_spec(c.type, c.plaintext_size);
        // Set after legacy_spec so it overrides its default. With 134217728 a 5000-byte plaintext
        // still gives one chunk of 5016 ciphertext bytes.
        spec.chunk_plaintext_size = c.chunk_size;
        const VaultPackage package = jfv_test::build(spec);
        const QString path = write_package(package);
        const jv::KeyFile key_file = key(package.key_file);

        // The third argument is the legacy opt-in the test name refers to. A format 0 package then
        // reports format_version 0 and a structural manifest that is not authenticated.
        const jv::PackageInfo info = jv::VaultVerification::verify_package(path, key_file, true);
        EXPECT_EQ(info.format_version, 0u);
        EXPECT_FALSE(info.structural_manifest_authenticated);
        EXPECT_FALSE(info.content_only);
        EXPECT_EQ(info.plaintext_sha256, sha256_hex(spec.plaintext));
        // The expected package digest is taken over jfv_test::pack(package), the bytes
        // write_package put on disk, so this compares the whole file.
        EXPECT_EQ(info.package_sha256, sha256_hex(jfv_test::pack(package)));
        EXPECT_EQ(info.chunk_count, 1u);
        EXPECT_EQ(info.total_plaintext_size, static_cast<std::uint64_t>(c.plaintext_size));
        // Only one chunk, hence one 16-byte tag on top of the plaintext.
        EXPECT_EQ(info.total_ciphertext_size, static_cast<std::uint64_t>(c.plaintext_size) + 16);
        EXPECT_EQ(info.object_uuid, spec.object_uuid);
        EXPECT_EQ(info.vault_uuid, spec.vault_uuid);

        const QString output = guard_.work_path(QStringLiteral("plain.out"));
        // Uses the same opt-in as the last argument. decrypt must report the same two digests as
        // verify_package and write exactly the plaintext.
        const jv::PackageInfo decrypted = jv::VaultVerification::decrypt(path, key_file, output, false, true);
        EXPECT_EQ(decrypted.plaintext_sha256, info.plaintext_sha256);
        EXPECT_EQ(decrypted.package_sha256, info.package_sha256);
        EXPECT_EQ(jfv_test::read_file(output), spec.plaintext);
        // Removed so the next row decrypts to a fresh plain.out path.
        QFile::remove(output);
    }
}

// The plaintext comes from a generator and is streamed straight to path. Its size is 2 * k_cps +
// 1000: two full chunks plus a last chunk of 1000 bytes, so three chunks and three 16-byte tags,
// 48 bytes over the plaintext.
TEST_F(VaultVerifyV0, MultiChunkLegacyPackageFromAGeneratedSource) {
    VaultPackageSpec spec = legacy_spec(KeyType::ScopeKey);
    const std::uint64_t size = 2 * k_cps + 1000;
    const QString path = guard_.work_path(QStringLiteral("big.jfv"));
    const jfv_test::StreamedPackage made = jfv_test::write_streamed_package(
        spec, jfv_test::generated_plaintext(size, jfv_test::fill_fixture_plaintext), path);
    EXPECT_EQ(made.chunk_count, 3u);
    const jv::KeyFile key_file = key(made.key_file);
    const QString output = guard_.work_path(QStringLiteral("plain.out"));
    const jv::PackageInfo info = jv::VaultVerification::decrypt(path, key_file, output, false, true);
    EXPECT_EQ(info.plaintext_sha256, made.plaintext_sha256);
    EXPECT_EQ(info.chunk_count, 3u);
    EXPECT_EQ(info.total_plaintext_size, size);
    EXPECT_EQ(info.total_ciphertext_size, size + 48);
    // Hashes the output file itself, so the check does not rest only on the digest decrypt
    // reports.
    EXPECT_EQ(jv::sha256_file(output), made.plaintext_sha256);
    QFile::remove(output);
}

// ---- Legacy order collisions ---------------------------------------------------------

struct OrderCase {
    // Shown by SCOPED_TRACE, so a failing row can be told apart.
    const char* name;
    KeyType type;
    // Edits the spec before it is built. The edit holds for both formats, since the loop sets the
    // format first.
    Adjust adjust;
    // Edits the built package, so it can break what build made consistent.
    Damage damage;
    // Changes the VaultPackageSpec the key file is written from (another key, say).
    Adjust key;
    // Expected outcome for format 0. NONE with a nullptr message means the package verifies.
    ErrorCategory legacy_category;
    const char* legacy_message; // nullptr: verifies
    // The same spec and damage as format 1 with 1024-byte chunks.
    ErrorCategory v1_category;
    // Expected outcome for format 1 with 1024-byte chunks. Where it differs from the legacy pair,
    // the two formats run the same checks in a different order.
    const char* v1_message; // nullptr: verifies
};

// Each row runs twice from the same adjust, damage and key edits: once as format 0 and once as
// format 1. This puts the two check orders side by side.
TEST_F(VaultVerifyV0, LegacyChecksRunInTheirOwnOrder) {
    // 32 bytes of 0x0d put in the key spec only, so the key file no longer opens the package.
    const Adjust other_key = [](VaultPackageSpec& s) { s.key = QByteArray(32, '\x0d'); };
    const Adjust intake_with_root_metadata = [](VaultPackageSpec& s) {
        s.metadata_key_source = QStringLiteral("root-or-scope-key");
        s.deterministic_key_fields = false;
    };
    // Sets AAD algorithm 1 and reseals the metadata, so the envelope authenticates again under the
    // changed algorithm. With it, an empty or missing protected object UUID still verifies in
    // format 0, while format 1 fails authentication.
    const Damage aad_1_resealed = [](VaultPackage& p) {
        jfv_test::set_manifest_member(p, QStringLiteral("metadata.aad_algorithm"), 1);
        jfv_test::reseal_metadata(p);
    };
    // Raises total_plaintext_size by one without anything else. Format 0 compares totals only
    // after every chunk; format 1 rejects the layout first.
    const Damage totals_off = [](VaultPackage& p) {
        jfv_test::set_manifest_member(p, QStringLiteral("total_plaintext_size"),
                                      p.manifest.value(QStringLiteral("total_plaintext_size")).toInteger() + 1);
    };
    // Each group comment names the order that its rows prove. For example, chunk size 1024 is
    // refused by format 0 as a manifest value before the wrong key is used, while format 1 accepts
    // 1024 and so reaches the key and fails authentication. With 134217728 the roles swap.
    const OrderCase cases[] = {
        // Manifest values come first, the key after them.
        {"chunk size 1024 and a wrong key", KeyType::RootKey, k_as_is, member("chunk_plaintext_size", 1024), other_key,
         UNSUPPORTED, k_legacy_format, AUTH, k_auth_failed},
        {"chunk size 134217728 and a wrong key", KeyType::RootKey, k_as_is, member("chunk_plaintext_size", 134217728),
         other_key, AUTH, k_auth_failed, UNSUPPORTED, "Unsupported package format."},
        {"package version 2 and a wrong key", KeyType::DirectContentKey, k_as_is, member("package_version", 2),
         other_key, UNSUPPORTED, k_legacy_format, PSI, "Package version is invalid."},
        // The file key is resolved before any envelope value is looked at.
        {"wrong root key and generation 0", KeyType::RootKey, k_as_is, k_generation_0, other_key, AUTH, k_auth_failed,
         AUTH, k_auth_failed},
        // Envelope values before the nonce here; the nonce first in format 1.
        {"generation 0 and an 11-byte nonce", KeyType::DirectContentKey, k_as_is,
         both(k_generation_0, k_short_metadata_nonce), k_as_is, PSI, k_legacy_envelope, PSI, k_bad_length},
        {"kind 'link' and an 11-byte nonce", KeyType::ScopeKey, k_as_is,
         both(member("metadata.object_kind", QStringLiteral("link")), k_short_metadata_nonce), k_as_is, PSI,
         k_legacy_envelope, PSI, k_bad_length},
        {"aad algorithm 3", KeyType::DirectContentKey, k_as_is, member("metadata.aad_algorithm", 3), k_as_is, PSI,
         k_legacy_envelope, UNSUPPORTED, "Unsupported metadata AAD algorithm."},
        // The metadata key source before the envelope values.
        {"unknown metadata key source and generation 0", KeyType::DirectContentKey, k_as_is,
         both(member("metadata.key_source", QStringLiteral("scope-key")), k_generation_0), k_as_is, UNSUPPORTED,
         "Unsupported legacy metadata key source.", UNSUPPORTED, "Unsupported metadata key source."},
        {"root-or-scope metadata with a Vault Intake key", KeyType::VaultIntakeKey, intake_with_root_metadata, k_intact,
         k_as_is, AUTH, k_auth_failed, NONE, nullptr},
        {"root-or-scope metadata with a Vault Intake key and generation 0", KeyType::VaultIntakeKey,
         intake_with_root_metadata, k_generation_0, k_as_is, AUTH, k_auth_failed, PSI, "Metadata envelope is invalid."},
        {"root-or-scope metadata with a direct content key", KeyType::DirectContentKey,
         [](VaultPackageSpec& s) { s.metadata_key_source = QStringLiteral("root-or-scope-key"); }, k_intact, k_as_is,
         AUTH, k_auth_failed, PSI, "Metadata key source is inconsistent."},
        {"direct metadata with a root key", KeyType::RootKey,
         [](VaultPackageSpec& s) { s.metadata_key_source = QStringLiteral("direct-content-key"); }, k_intact, k_as_is,
         AUTH, k_auth_failed, PSI, "Metadata key source is inconsistent."},
        // No key-wrap consistency test and no deterministic metadata key.
        {"direct metadata with a wrapped key", KeyType::DirectContentKey, k_as_is,
         member("metadata.wrapped_key", QStringLiteral("AAAA")), k_as_is, NONE, nullptr, PSI,
         "Metadata key wrap is invalid."},
        {"a deterministic metadata key in the key file", KeyType::RootKey, k_as_is, k_intact,
         [](VaultPackageSpec& s) { s.metadata_key = QByteArray(32, '\x21'); }, NONE, nullptr, AUTH, k_auth_failed},
        // Forbidden members before the bindings; presence alone fails.
        {"a V1 commitment field and a wrong protected object UUID", KeyType::DirectContentKey, k_as_is,
         both(protected_member("format_version", 0), protected_member("object_uuid", k_other_uuid)), k_as_is, PSI,
         k_commitment_field, AUTH, k_auth_failed},
        {"a V1 commitment field and a wrong metadata_schema_version", KeyType::RootKey, k_as_is,
         both(protected_member("chunk_nonce_scheme", QStringLiteral("fixed-zero32-be64-index-v1")),
              protected_member("metadata_schema_version", 2)),
         k_as_is, PSI, k_commitment_field, PSI, k_schema},
        {"legacy_file_base_nonce_b64, empty", KeyType::DirectContentKey, k_as_is,
         protected_member("legacy_file_base_nonce_b64", QString()), k_as_is, PSI, k_commitment_field, NONE, nullptr},
        {"manifest_auth_tag_b64 of the stored tag", KeyType::DirectContentKey, k_as_is,
         [](VaultPackage& p) {
             // The commitment equals the real stored tag, yet format 0 still fails on the member's
             // presence, while format 1 accepts it.
             jfv_test::set_protected_member(
                 p, QStringLiteral("manifest_auth_tag_b64"),
                 QString::fromLatin1(p.entry(QStringLiteral("manifest/tag.bin")).toBase64()));
         },
         k_as_is, PSI, k_commitment_field, NONE, nullptr},
        // The protected bindings.
        {"a wrong metadata_schema_version and a wrong protected object UUID", KeyType::DirectContentKey, k_as_is,
         both(protected_member("metadata_schema_version", 2), protected_member("object_uuid", k_other_uuid)), k_as_is,
         AUTH, k_auth_failed, PSI, k_schema},
        {"no metadata_schema_version", KeyType::DirectContentKey, k_as_is,
         protected_member("metadata_schema_version", QJsonValue::Undefined), k_as_is, NONE, nullptr, PSI, k_schema},
        {"metadata_schema_version as text", KeyType::DirectContentKey, k_as_is,
         protected_member("metadata_schema_version", QStringLiteral("1")), k_as_is, PSI, "Manifest integer is invalid.",
         PSI, "Manifest integer is invalid."},
        {"empty protected object UUID, AAD algorithm 1", KeyType::DirectContentKey, k_as_is,
         both(aad_1_resealed, protected_member("object_uuid", QString())), k_as_is, NONE, nullptr, AUTH, k_auth_failed},
        {"no protected object UUID, AAD algorithm 1", KeyType::ScopeKey, k_as_is,
         both(aad_1_resealed, protected_member("object_uuid", QJsonValue::Undefined)), k_as_is, NONE, nullptr, AUTH,
         k_auth_failed},
        {"empty protected object UUID, AAD algorithm 2", KeyType::DirectContentKey, k_as_is,
         protected_member("object_uuid", QString()), k_as_is, AUTH, k_auth_failed, AUTH, k_auth_failed},
        {"the protected object UUID after a raw U+FEFF, which Qt's reader drops", KeyType::DirectContentKey, k_as_is,
         [](VaultPackage& p) {
             // Puts U+FEFF before the real UUID. Since Qt's reader drops it, the value read back
             // matches and both formats verify.
             jfv_test::set_protected_member(p, QStringLiteral("object_uuid"),
                                            QChar(0xfeff) + p.manifest.value(QStringLiteral("object_uuid")).toString());
         },
         k_as_is, NONE, nullptr, NONE, nullptr},
        {"a wrong plaintext digest", KeyType::DirectContentKey, k_as_is,
         protected_member("plaintext_sha256_hex", QString(64, QLatin1Char('0'))), k_as_is, NONE, nullptr, MISMATCH,
         "Plaintext SHA-256 does not match protected metadata."},
        // Totals only after every chunk; the layout before any chunk in format 1.
        {"totals off by one and the chunk flipped", KeyType::DirectContentKey, k_as_is,
         both(totals_off, k_flip_chunk_0), k_as_is, AUTH, k_auth_failed, PSI, "Chunk layout is invalid."},
        {"totals off by one", KeyType::DirectContentKey, k_as_is, totals_off, k_as_is, PSI,
         "Legacy V0 totals are inconsistent.", PSI, "Chunk layout is invalid."},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Format 0 runs first. The spec is rebuilt for each format, so an adjust from the previous
        // run never carries over.
        for (const bool legacy : {true, false}) {
            SCOPED_TRACE(legacy ? "format 0" : "format 1");
            VaultPackageSpec spec = legacy_spec(c.type);
            if (!legacy) {
                // Format 1 with 1024-byte chunks, as the expected v1 outcomes assume.
                spec.format_version = 1;
                spec.chunk_plaintext_size = 1024;
            }
            c.adjust(spec);
            // Built after adjust and damaged after build. The damage therefore edits the encoded
            // package and is not repaired by the builder.
            VaultPackage package = jfv_test::build(spec);
            c.damage(package);
            // Copied after adjust, so the key file agrees with the package unless c.key changes
            // the copy.
            VaultPackageSpec key_spec = spec;
            c.key(key_spec);
            const QString path = write_package(package);
            // Written from key_spec, not from package.key_file, so a changed key reaches the key
            // file.
            const jv::KeyFile key_file = key(jfv_test::key_file_json(key_spec));
            const engine_test::Failure failure =
                engine_test::failure_of([&] { (void)jv::VaultVerification::verify_package(path, key_file, true); });
            if (legacy) {
                expect_outcome(failure, c.legacy_category, c.legacy_message);
            } else {
                expect_outcome(failure, c.v1_category, c.v1_message);
            }
        }
    }
}

// A totals mismatch is found only after the whole plaintext has gone out.
TEST_F(VaultVerifyV0, LegacyTotalsAreComparedAfterThePlaintextWasWritten) {
    // 900 bytes under a root key give one chunk, so the true ciphertext total is 916.
    const VaultPackageSpec spec = legacy_spec(KeyType::RootKey, 900);
    VaultPackage package = jfv_test::build(spec);
    // 917 is one over 916, and only the totals are wrong. Every chunk still decrypts and its
    // plaintext is written before the comparison fails.
    jfv_test::set_manifest_member(package, QStringLiteral("total_ciphertext_size"), 917);
    const QString path = write_package(package);
    const jv::KeyFile key_file = key(package.key_file);
    // Loaded directly, with an empty second argument. The engine step can then write to the
    // descriptor with_output supplies, and the bytes written before the failure can be read back.
    const jv::Loaded loaded = jv::load(path, QString());
    const Outcome outcome =
        with_output([&](const jv::OutputDescriptor* output) { jv::validate_v0_and_decrypt(loaded, key_file, output); });
    expect_outcome(outcome.failure, PSI, "Legacy V0 totals are inconsistent.");
    // The whole 900-byte plaintext went out before the totals failure was raised.
    EXPECT_EQ(outcome.written, spec.plaintext);

    // Through decrypt the written plaintext is removed again.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt(path, key_file, guard_.work_path(QStringLiteral("plain.out")),
                                                         false, true),
                          PSI, "Legacy V0 totals are inconsistent.");
    // Only the package and key files remain, so decrypt removed plain.out after the late failure.
    expect_work_holds({QStringLiteral("p.jfv"), QStringLiteral("k.json")});
}

// Packages with a full 32 MiB chunk: each chunk is checked in its turn, so
// a bad later chunk is found after the earlier ones were written, and a bad
// earlier chunk hides a bad later one.
TEST_F(VaultVerifyV0, LegacyChunksAreCheckedOneByOneAsTheyAreDecrypted) {
    // Chunk 0 full, chunk 1 holds the last 200 bytes.
    static const VaultPackageSpec spec = legacy_spec(KeyType::DirectContentKey, static_cast<qsizetype>(k_cps) + 200);
    // Both static, so the plaintext of more than 32 MiB is built and encrypted once. Each row
    // copies base before damaging it.
    static const VaultPackage base = jfv_test::build(spec);
    // What the output should hold when a fault in chunk 1 or later is found: all of chunk 0 and
    // nothing more.
    const QByteArray first_chunk = spec.plaintext.left(static_cast<qsizetype>(k_cps));
    const QString chunk_1 = jfv_test::chunk_name(1);
    // Makes the manifest counts and totals agree with the chunk entries, so the damage passes the
    // manifest checks and is found at the chunk itself.
    const Damage matched = [](VaultPackage& p) { jfv_test::match_manifest_to_chunks(p); };
    // Adds a third chunk encrypted for index 2. Chunk 1, with its 200 bytes, becomes a middle
    // chunk shorter than a full one.
    const Damage tail_chunk = [](VaultPackage& p) {
        jfv_test::append_chunk(p, jfv_test::encrypt_chunk(p, 2, QByteArray("tail")));
    };
    // 15 bytes are fewer than a 16-byte tag, so chunk 1 cannot hold any valid ciphertext.
    const Damage short_last = [chunk_1](VaultPackage& p) { jfv_test::set_entry(p, chunk_1, QByteArray(15, 'x')); };
    // Leaves only the full chunk 0. The two rows that use it then edit or extend that one chunk.
    const Damage only_chunk_0 = [](VaultPackage& p) { jfv_test::drop_chunk(p, 1); };
    const struct {
        const char* name;
        Damage damage;
        ErrorCategory category;
        const char* message;
        // The exact bytes the output must hold when the check fails or ends.
        QByteArray written;
    } cases[] = {
        {"an incomplete middle chunk", both(tail_chunk, matched), PSI, "Legacy V0 intermediate chunk is incomplete.",
         first_chunk},
        {"chunk 0 flipped and an incomplete middle chunk", both(k_flip_chunk_0, both(tail_chunk, matched)), AUTH,
         k_auth_failed, QByteArray()},
        {"a 15-byte last chunk", both(short_last, matched), PSI, "Legacy V0 chunk size is invalid.", first_chunk},
        {"an only chunk one byte over",
         both(only_chunk_0,
              [](VaultPackage& p) {
                  // One byte over a full chunk plus its tag. The size fails before chunk 0 is
                  // decrypted, so nothing is written.
                  jfv_test::set_entry(p, jfv_test::chunk_name(0), p.entry(jfv_test::chunk_name(0)) + 'x');
                  jfv_test::match_manifest_to_chunks(p);
              }),
         PSI, "Legacy V0 chunk size is invalid.", QByteArray()},
        // Format 1 refuses this layout: the count formula says one chunk.
        {"an empty chunk after the full one",
         both(only_chunk_0,
              [](VaultPackage& p) {
                  // An authentic empty chunk, only a 16-byte tag, at index 1 after the full chunk.
                  // Format 0 accepts it, which gives two chunks and a ciphertext total of k_cps +
                  // 32.
                  jfv_test::append_chunk(p, jfv_test::encrypt_chunk(p, 1, QByteArray()));
                  jfv_test::match_manifest_to_chunks(p);
              }),
         NONE, nullptr, first_chunk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, so one row's damage never reaches the next row.
        VaultPackage package = base;
        c.damage(package);
        const QString path = write_package(package);
        const jv::KeyFile key_file = key(package.key_file);
        const jv::Loaded loaded = jv::load(path, QString());
        jv::PackageInfo info;
        const Outcome outcome = with_output(
            [&](const jv::OutputDescriptor* output) { info = jv::validate_v0_and_decrypt(loaded, key_file, output); });
        expect_outcome(outcome.failure, c.category, c.message);
        // Compared with == so that a failure prints only the size, not up to 32 MiB of bytes.
        EXPECT_TRUE(outcome.written == c.written) << outcome.written.size() << " bytes written";
        // Only the row that verifies is checked further. Its digest covers chunk 0 alone, because
        // the added chunk holds no plaintext.
        if (c.message == nullptr) {
            EXPECT_EQ(info.plaintext_sha256, sha256_hex(first_chunk));
            EXPECT_EQ(info.chunk_count, 2u);
            EXPECT_EQ(info.total_ciphertext_size, k_cps + 32);
        }
        // Removed so each row writes its package to a fresh file.
        QFile::remove(path);
    }

    // The same late fault through decrypt leaves nothing behind.
    VaultPackage package = base;
    // The same damage as the first row, applied directly, here run through
    // VaultVerification::decrypt.
    tail_chunk(package);
    matched(package);
    const QString path = write_package(package);
    const jv::KeyFile key_file = key(package.key_file);
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt(path, key_file, guard_.work_path(QStringLiteral("plain.out")),
                                                         false, true),
                          PSI, "Legacy V0 intermediate chunk is incomplete.");
    // decrypt removed the chunk 0 plaintext it had already written, so only the package and key
    // files remain.
    expect_work_holds({QStringLiteral("p.jfv"), QStringLiteral("k.json")});
}

} // namespace
