// Format 1 verification on builder-made packages: each damage reaches the
// check it aims at with its exact message, of two faults the one checked first
// is reported, no plaintext goes out before the manifest tag is verified, and
// keys and chunks that do not belong fail only as an authentication failure.

#include "built_package_test.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonValue>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace jv = jf::verification;
using jfv_test::IntakeKeyFile;
using jfv_test::Retag;
using jfv_test::VaultPackage;
using jfv_test::VaultPackageSpec;
using jv::ErrorCategory;
using jv::KeyType;
using namespace engine_test;

namespace {

// Adds nothing of its own; each test relies on the helpers of BuiltPackageTest.
class VaultVerifyV1 : public engine_test::BuiltPackageTest {};

// ---- Damage reaches its check -------------------------------------------------

struct DamageCase {
    const char* name;
    KeyType type;
    // Edits the package after build, so the damage is not made consistent again unless the case
    // reseals or retags itself.
    std::function<void(VaultPackage&)> damage;
    ErrorCategory category;
    // With nullptr the loop expects success and never reads category, so those rows' AUTH values
    // are unused.
    const char* message; // nullptr: the package still verifies
};

TEST_F(VaultVerifyV1, EachDamageReachesItsEngineCheck) {
    // Standard base64 of the stored manifest tag, with padding. A 32-byte tag gives 44 characters
    // ending in one '=', so chopped(1) below yields the unpadded form.
    const auto tag_b64 = [](const VaultPackage& p) {
        return QString::fromLatin1(p.entry(QStringLiteral("manifest/tag.bin")).toBase64());
    };
    // The member's text after a raw U+FEFF, which Qt's reader drops.
    const auto after_bom = [](const char* name, const QString& text) {
        // U+FEFF goes in front of the value, and Qt's reader drops it. Rows built with after_bom
        // expect the package to still verify.
        return protected_member(name, QString(QChar(0xfeff)) + text);
    };
    // Every row starts from 2500 bytes, which with 1024-byte chunks is three chunks of 1024, 1024
    // and 452. That is why chunk indexes 0 to 2 exist and appending index 3 means a fourth chunk.
    const DamageCase cases[] = {
        {"chunk count without chunks", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::set_manifest_member(p, QStringLiteral("chunk_count"), 4); }, PSI,
         "Chunk entries are incomplete."},
        {"manifest with a space", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             // Adds one space after a colon. Only the bytes change, not the JSON value, and the
             // canonical form check still catches it.
             jfv_test::set_entry(p, QStringLiteral("jfv.json"),
                                 QByteArray(p.entry(QStringLiteral("jfv.json"))).replace(":1,", ": 1,"));
         },
         PSI, "jfv.json is not canonical."},
        {"manifest member removed", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             // Removing a nested member fails the nested-field check, before any authentication.
             jfv_test::set_manifest_member(p, QStringLiteral("metadata.nonce"), QJsonValue::Undefined);
         },
         PSI, "jfv.json nested fields are invalid."},
        {"generation edited", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::set_manifest_member(p, QStringLiteral("metadata.generation"), 2); }, AUTH,
         k_auth_failed},
        {"generation edited and resealed", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             jfv_test::set_manifest_member(p, QStringLiteral("metadata.generation"), 2);
             // After resealing, the edited generation authenticates, so the package verifies;
             // without the reseal the same edit failed authentication.
             jfv_test::reseal_metadata(p);
         },
         AUTH, nullptr},
        {"parent set and resealed", KeyType::RootKey,
         [](VaultPackage& p) {
             jfv_test::set_manifest_member(p, QStringLiteral("metadata.parent_object_uuid"),
                                           QStringLiteral("aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee"));
             jfv_test::reseal_metadata(p);
         },
         AUTH, nullptr},
        {"aad algorithm 3", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::set_manifest_member(p, QStringLiteral("metadata.aad_algorithm"), 3); },
         UNSUPPORTED, "Unsupported metadata AAD algorithm."},
        {"chunk size 2048", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::set_manifest_member(p, QStringLiteral("chunk_plaintext_size"), 2048); },
         UNSUPPORTED, "Unsupported package format."},
        {"plaintext total off by one, retagged", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             // Retagged so the manifest tag matches. 2501 against 2500 bytes of chunks is then
             // caught by the layout check.
             jfv_test::set_manifest_member(p, QStringLiteral("total_plaintext_size"), 2501, Retag::Yes);
         },
         PSI, "Chunk layout is invalid."},
        {"manifest tag byte flipped", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::flip_byte(p, QStringLiteral("manifest/tag.bin"), 31); }, AUTH, k_auth_failed},
        {"chunk byte flipped, CRC-32 recomputed", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::flip_byte(p, jfv_test::chunk_name(1), 100, '\x80'); }, AUTH, k_auth_failed},
        {"two chunks swapped", KeyType::DirectContentKey, [](VaultPackage& p) { jfv_test::swap_chunks(p, 0, 1); }, AUTH,
         k_auth_failed},
        {"chunk dropped", KeyType::DirectContentKey, [](VaultPackage& p) { jfv_test::drop_chunk(p, 1); }, PSI,
         "Chunk entries are incomplete."},
        {"chunk dropped, manifest matched and retagged", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             jfv_test::drop_chunk(p, 1);
             // The manifest now says two chunks and is retagged, so the layout passes. The former
             // chunk 2 sits at position 1 and fails authentication.
             jfv_test::match_manifest_to_chunks(p, Retag::Yes);
         },
         AUTH, k_auth_failed},
        {"authentic empty chunk appended, manifest matched", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             // An authentic empty chunk at index 3 with a matched, retagged manifest. 2500 bytes
             // need only three chunks, so the layout is refused.
             jfv_test::append_chunk(p, jfv_test::encrypt_chunk(p, 3, QByteArray()));
             jfv_test::match_manifest_to_chunks(p, Retag::Yes);
         },
         PSI, "Chunk layout is invalid."},
        {"last chunk one byte short", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             // 452 + 16 = 468 bytes become 467, which the layout check refuses before any
             // decryption.
             jfv_test::set_entry(p, jfv_test::chunk_name(2), p.entry(jfv_test::chunk_name(2)).chopped(1));
         },
         PSI, "Chunk layout is invalid."},
        {"chunk re-encrypted under its index", KeyType::ScopeKey,
         [](VaultPackage& p) {
             // Other content encrypted correctly for index 0 authenticates. Only the
             // whole-plaintext digest then differs, so the category is VectorMismatch.
             jfv_test::set_entry(p, jfv_test::chunk_name(0), jfv_test::encrypt_chunk(p, 0, pattern(1024, 1)));
         },
         ErrorCategory::VectorMismatch, "Plaintext SHA-256 does not match protected metadata."},
        {"metadata ciphertext flipped", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::flip_byte(p, QStringLiteral("metadata/ciphertext.bin"), 0); }, AUTH,
         k_auth_failed},
        {"protected digest in upper case", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             // The digest differs only in letter case and still does not match, so the comparison
             // is case-sensitive.
             jfv_test::set_protected_member(p, QStringLiteral("plaintext_sha256_hex"), p.plaintext_sha256.toUpper());
         },
         ErrorCategory::VectorMismatch, "Plaintext SHA-256 does not match protected metadata."},
        {"protected schema version removed", KeyType::RootKey,
         [](VaultPackage& p) {
             jfv_test::set_protected_member(p, QStringLiteral("metadata_schema_version"), QJsonValue::Undefined);
         },
         PSI, k_schema},
        {"protected metadata a JSON array", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::set_protected_metadata(p, "[]"); }, AUTH, k_auth_failed},
        {"padded tag commitment", KeyType::DirectContentKey,
         [&tag_b64](VaultPackage& p) {
             // The commitment equals the stored tag with its padding, so the package verifies.
             jfv_test::set_protected_member(p, QStringLiteral("manifest_auth_tag_b64"), tag_b64(p));
         },
         AUTH, nullptr},
        {"unpadded tag commitment", KeyType::DirectContentKey,
         [&tag_b64](VaultPackage& p) {
             // The same tag without its '=' no longer matches and fails authentication.
             jfv_test::set_protected_member(p, QStringLiteral("manifest_auth_tag_b64"), tag_b64(p).chopped(1));
         },
         AUTH, k_auth_failed},
        {"protected format_id after a raw U+FEFF", KeyType::DirectContentKey,
         after_bom("format_id", QStringLiteral("jorvelfile-vault")), AUTH, nullptr},
        {"chunk_nonce_scheme after a raw U+FEFF", KeyType::RootKey,
         after_bom("chunk_nonce_scheme", QStringLiteral("fixed-zero32-be64-index-v1")), AUTH, nullptr},
        {"manifest_auth_algorithm after a raw U+FEFF", KeyType::DirectContentKey,
         after_bom("manifest_auth_algorithm", QStringLiteral("HMAC-SHA-256")), AUTH, nullptr},
        {"plaintext_sha256_hex after a raw U+FEFF", KeyType::DirectContentKey,
         [&after_bom](VaultPackage& p) { after_bom("plaintext_sha256_hex", p.plaintext_sha256)(p); }, AUTH, nullptr},
        {"direct metadata with a wrapped key", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             jfv_test::set_manifest_member(p, QStringLiteral("metadata.wrapped_key"), QStringLiteral("AAAA"));
         },
         PSI, "Metadata key wrap is invalid."},
        {"root-or-scope metadata key on a direct wrap", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             jfv_test::set_manifest_member(p, QStringLiteral("metadata.key_source"),
                                           QStringLiteral("root-or-scope-key"));
         },
         PSI, "Metadata key source is inconsistent."},
        {"vault-intake metadata key for a root key file", KeyType::RootKey,
         [](VaultPackage& p) {
             jfv_test::set_manifest_member(p, QStringLiteral("metadata.key_source"), QStringLiteral("vault-intake"));
         },
         AUTH, k_auth_failed},
        {"wrap version 2", KeyType::RootKey,
         [](VaultPackage& p) { jfv_test::set_manifest_member(p, QStringLiteral("file_key_wrap.version"), 2); },
         UNSUPPORTED, "Unsupported file-key wrap."},
        {"wrapped key tag flipped", KeyType::PublicShareKey,
         [](VaultPackage& p) { jfv_test::flip_byte(p, QStringLiteral("wrapped-file-key/tag.bin"), 5); }, AUTH,
         k_auth_failed},
        {"wrapped key 31 bytes", KeyType::RootKey,
         [](VaultPackage& p) {
             jfv_test::set_entry(p, QStringLiteral("wrapped-file-key/ciphertext.bin"),
                                 p.entry(QStringLiteral("wrapped-file-key/ciphertext.bin")).chopped(1));
         },
         PSI, "Wrapped file key is invalid."},
        {"intake metadata wrap algorithm 0", KeyType::VaultIntakeKey,
         [](VaultPackage& p) { jfv_test::set_manifest_member(p, QStringLiteral("metadata.wrap_algorithm"), 0); }, AUTH,
         k_auth_failed},
        {"intake wrap 1159 bytes", KeyType::VaultIntakeKey,
         [](VaultPackage& p) {
             // The stored wrap is one byte shorter than build made it; the wrap length is checked
             // before anything is unwrapped.
             jfv_test::set_entry(p, QStringLiteral("wrapped-file-key/tag.bin"),
                                 p.entry(QStringLiteral("wrapped-file-key/tag.bin")).chopped(1));
         },
         PSI, "Vault Intake file key wrap is invalid."},
    };
    // The key file is the package's own. verify_package runs without the legacy opt-in, as every
    // package here is format 1.
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        VaultPackageSpec spec;
        spec.key_type = c.type;
        spec.plaintext = pattern(2500);
        VaultPackage package = jfv_test::build(spec);
        c.damage(package);
        const Written written = write(package, package.key_file);
        if (c.message == nullptr) {
            // A row that verifies must still report the builder's plaintext digest.
            EXPECT_EQ(jv::VaultVerification::verify_package(written.package, written.key, false).plaintext_sha256,
                      package.plaintext_sha256);
        } else {
            EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(written.package, written.key, false),
                                  c.category, c.message);
        }
    }
}

// Two faults in one package: the one whose check runs first is reported.
struct CollisionCase {
    const char* name;
    KeyType type;
    std::function<void(VaultPackage&)> damage;
    // When true, the key file carries 32 bytes of 0x0d instead of the package key.
    bool other_key;
    ErrorCategory category;
    const char* message;
};

// Each row combines two faults. The reported outcome shows which check runs first.
TEST_F(VaultVerifyV1, OfTwoFaultsTheOneCheckedFirstIsReported) {
    using Damage = std::function<void(VaultPackage&)>;
    const auto member = [](const char* path, const QJsonValue& value) -> Damage {
        return [path, value](VaultPackage& p) { jfv_test::set_manifest_member(p, QString::fromLatin1(path), value); };
    };
    // Applies first then second to the same package. For faults in different entries the order
    // makes no difference.
    const auto both = [](Damage first, Damage second) -> Damage {
        return [first, second](VaultPackage& p) {
            first(p);
            second(p);
        };
    };
    const Damage generation_0 = member("metadata.generation", 0);
    const Damage aad_3 = member("metadata.aad_algorithm", 3);
    const Damage tag_flipped = [](VaultPackage& p) { jfv_test::flip_byte(p, QStringLiteral("manifest/tag.bin"), 9); };
    const Damage chunk_flipped = [](VaultPackage& p) { jfv_test::flip_byte(p, jfv_test::chunk_name(0), 9); };
    // 15 bytes replace chunk 2, fewer than a 16-byte tag.
    const Damage short_last = [](VaultPackage& p) {
        jfv_test::set_entry(p, jfv_test::chunk_name(2), QByteArray(15, 'x'));
    };
    // 2501 against 2500 real bytes, without a retag.
    const Damage total_off = member("total_plaintext_size", 2501);
    const CollisionCase cases[] = {
        {"package version 2 and a foreign package id", KeyType::DirectContentKey,
         both(member("package_version", 2), member("package_id", QStringLiteral("other"))), false, PSI,
         "Package version is invalid."},
        {"chunk size 2048 and a wrong key", KeyType::RootKey, member("chunk_plaintext_size", 2048), true, UNSUPPORTED,
         "Unsupported package format."},
        {"an upper-case vault UUID and a wrong key", KeyType::RootKey,
         member("metadata.vault_uuid", QStringLiteral("11111111-2222-4333-8444-55555555555A")), true, PSI,
         "Object UUID is not canonical lowercase UUIDv4."},
        {"an inconsistent metadata key source and generation 0", KeyType::RootKey,
         both(member("metadata.key_source", QStringLiteral("direct-content-key")), generation_0), false, PSI,
         "Metadata key source is inconsistent."},
        {"intake metadata with wrap algorithm 0 and a 1159-byte wrapped key", KeyType::VaultIntakeKey,
         both(member("metadata.wrap_algorithm", 0), member("metadata.wrapped_key", jv::b64url(QByteArray(1159, 'k')))),
         false, AUTH, k_auth_failed},
        {"intake metadata with a 1159-byte wrapped key and generation 0", KeyType::VaultIntakeKey,
         both(member("metadata.wrapped_key", jv::b64url(QByteArray(1159, 'k'))), generation_0), false, PSI,
         k_bad_length},
        {"generation 0 and aad algorithm 3", KeyType::DirectContentKey, both(generation_0, aad_3), false, PSI,
         "Metadata envelope is invalid."},
        {"aad algorithm 3 and a direct metadata key with a wrapped key", KeyType::DirectContentKey,
         both(aad_3, member("metadata.wrapped_key", QStringLiteral("AAAA"))), false, UNSUPPORTED,
         "Unsupported metadata AAD algorithm."},
        {"a root metadata key wrap with recipient version 1 and a flipped envelope", KeyType::ScopeKey,
         both(member("metadata.recipient_key_version", 1),
              [](VaultPackage& p) { jfv_test::flip_byte(p, QStringLiteral("metadata/tag.bin"), 0); }),
         false, PSI, "Metadata key wrap is invalid."},
        {"a wrong manifest_auth_tag_b64 and the plaintext total off", KeyType::DirectContentKey,
         both(
             [](VaultPackage& p) {
                 // A 44-character commitment that differs from the real tag. Its authentication
                 // failure comes before the plaintext total is checked, while a flipped manifest
                 // tag is reported only after the layout.
                 jfv_test::set_protected_member(p, QStringLiteral("manifest_auth_tag_b64"),
                                                QString(44, QLatin1Char('A')));
             },
             total_off),
         false, AUTH, k_auth_failed},
        {"a flipped manifest tag and the plaintext total off", KeyType::DirectContentKey, both(tag_flipped, total_off),
         false, PSI, "Chunk layout is invalid."},
        {"a flipped manifest tag and a 15-byte last chunk", KeyType::DirectContentKey, both(tag_flipped, short_last),
         false, PSI, "Chunk size is invalid."},
        // Every size is measured before chunk 0 is decrypted.
        {"chunk 0 flipped and a 15-byte last chunk", KeyType::DirectContentKey, both(chunk_flipped, short_last), false,
         PSI, "Chunk size is invalid."},
        {"a wrong plaintext digest and chunk 0 flipped", KeyType::DirectContentKey,
         both(
             [](VaultPackage& p) {
                 // A wrong digest beside a flipped chunk 0 gives the chunk's authentication
                 // failure, so the digest is compared only after every chunk has decrypted.
                 jfv_test::set_protected_member(p, QStringLiteral("plaintext_sha256_hex"),
                                                QString(64, QLatin1Char('0')));
             },
             chunk_flipped),
         false, AUTH, k_auth_failed},
    };
    for (const CollisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        VaultPackageSpec spec;
        spec.key_type = c.type;
        spec.plaintext = pattern(2500);
        VaultPackage package = jfv_test::build(spec);
        c.damage(package);
        VaultPackageSpec key_spec = spec;
        if (c.other_key) {
            // Changes only the key file. The package keeps the key it was built with.
            key_spec.key = QByteArray(32, '\x0d');
        }
        const Written written = write(package, jfv_test::key_file_json(key_spec));
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(written.package, written.key, false), c.category,
                              c.message);
    }
}

// The manifest tag is checked before any chunk is decrypted: with it flipped
// nothing reaches the output, while a bad chunk 1 alone fails after chunk 0
// went out.
TEST_F(VaultVerifyV1, NoPlaintextGoesOutBeforeTheManifestTagVerified) {
    VaultPackageSpec spec;
    // Default spec, so 2500 bytes become chunks of 1024, 1024 and 452.
    spec.plaintext = pattern(2500);
    const struct {
        const char* name;
        bool tag_flipped;
        QByteArray written;
    } cases[] = {
        {"chunk 1 flipped", false, spec.plaintext.left(1024)},
        {"chunk 1 and the manifest tag flipped", true, QByteArray()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultPackage package = jfv_test::build(spec);
        // Chunk 1 is damaged in both rows, so the only difference is the manifest tag.
        jfv_test::flip_byte(package, jfv_test::chunk_name(1), 3);
        if (c.tag_flipped) {
            jfv_test::flip_byte(package, QStringLiteral("manifest/tag.bin"), 3);
        }
        const Written written = write(package, package.key_file);
        const jv::Loaded loaded = jv::load(written.package, QString());
        const QString output_path = guard_.work_path(QStringLiteral("output.bin"));
        // Opened here with O_TRUNC and mode 0600, so the file starts empty and holds only what
        // validate_and_decrypt wrote.
        jv::OutputDescriptor output;
        output.descriptor =
            ::open(QFile::encodeName(output_path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Stops the row if the file could not be opened, since the descriptor is used next.
        ASSERT_GE(output.descriptor, 0);
        // Both rows fail authentication, either from the tag or from chunk 1. Only the bytes
        // already written tell the two apart.
        EXPECT_ENGINE_FAILURE(jv::validate_and_decrypt(loaded, written.key, &output), AUTH, k_auth_failed);
        ::close(output.descriptor);
        EXPECT_EQ(jfv_test::read_file(output_path), c.written);
    }
}

TEST_F(VaultVerifyV1, KeysThatDoNotFitSayOnlyAuthenticationFailed) {
    VaultPackageSpec spec;
    spec.plaintext = pattern(1500);
    spec.key_type = KeyType::VaultIntakeKey;
    spec.recipient_key_version = 2;
    // One intake package, recipient key version 2. Every key file below differs from its spec in
    // exactly one way.
    const VaultPackage intake = jfv_test::build(spec);

    VaultPackageSpec other_version = spec;
    // Same key pair, different recipient key version.
    other_version.recipient_key_version = 3;
    VaultPackageSpec public_only = spec;
    // A key file that holds only the public part.
    public_only.intake_key_file = IntakeKeyFile::PublicOnly;
    VaultPackageSpec other_pair = spec;
    // A different intake seed, so a different key pair.
    other_pair.intake_seed = QByteArray(64, '\x01');
    VaultPackageSpec scope = spec;
    // Not an intake key at all.
    scope.key_type = KeyType::ScopeKey;

    // Every misfit must fail as a plain authentication failure, never as a more specific error.
    for (const VaultPackageSpec* key : {&other_version, &public_only, &other_pair, &scope}) {
        const Written written = write(intake, jfv_test::key_file_json(*key));
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(written.package, written.key, false), AUTH,
                              k_auth_failed);
    }
}

// Chunk 1 comes from a package under the same key, with the same index and size, but another
// object UUID and other content. Authentication fails, so the chunk is bound to its object.
TEST_F(VaultVerifyV1, ChunkFromAnotherObjectUnderTheSameKeyFails) {
    VaultPackageSpec spec;
    spec.plaintext = pattern(2048);
    VaultPackage package = jfv_test::build(spec);
    // Copied from spec, so the key stays the same and only the UUID and content differ.
    VaultPackageSpec other = spec;
    other.object_uuid = QStringLiteral("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
    other.plaintext = pattern(2048, 7);
    jfv_test::set_entry(package, jfv_test::chunk_name(1), jfv_test::build(other).entry(jfv_test::chunk_name(1)));
    const Written written = write(package, package.key_file);
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(written.package, written.key, false), AUTH,
                          k_auth_failed);
}

// 2048 bytes are two full chunks. An authentic empty chunk at index 2 with a matched, retagged
// manifest is still refused, whereas format 0 accepts the same layout.
TEST_F(VaultVerifyV1, AnEmptyLastChunkAfterFullChunksIsRefusedInFormat1) {
    VaultPackageSpec spec;
    spec.plaintext = pattern(2048);
    VaultPackage package = jfv_test::build(spec);
    jfv_test::append_chunk(package, jfv_test::encrypt_chunk(package, 2, QByteArray()));
    jfv_test::match_manifest_to_chunks(package, Retag::Yes);
    const QString path = write_package(package);
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(path, key(package.key_file), false), PSI,
                          "Chunk layout is invalid.");
}

} // namespace
