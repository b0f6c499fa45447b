/*
 * Checks the verification crypto code against published vectors and pinned byte layouts: HMAC and
 * HKDF, chunk nonces and AAD, metadata AAD, the manifest tag and its input, one-shot and chunked
 * AES-256-GCM, XChaCha20-Poly1305 and its key wrap, and the Vault Intake seal and unseal over
 * ML-KEM-768. Each failing call goes through run, and fails_with requires both the category and
 * the exact message. Several tests reset and then read the secret-cleanup counters. They check
 * that unauthenticated plaintext or key material was wiped before the error left the call.
 */
#include "vault_crypto.h"

#include "crypto_test_support.h"
#include "ml_kem_768.h"
#include "secret_cleanup.h"
#include "vault_format_v1_constants.h"
#include "vault_internal.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <span>
#include <vector>

namespace jv = jf::verification;
namespace mlkem = jorvel::vault::ml_kem_768;
using jv::ErrorCategory;
using namespace crypto_test;

namespace {

// The one message expected from every authentication failure, whichever field was changed.
const std::string k_auth = "Authentication failed.";
// Canonical lowercase UUIDv4 text. ManifestTag.Failures shows that its upper-case form is refused.
const QString k_object = QStringLiteral("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
// A second valid UUID, used as the vault id and as a wrong object id for the chunk cipher.
const QString k_vault = QStringLiteral("11111111-2222-4333-8444-555555555555");

// A sealing's outcome as one byte array, for `run`.
QByteArray sealed_bytes(const jv::AesGcmSealed& sealed) { return sealed.ciphertext + sealed.tag; }

// ---- HMAC and HKDF ---------------------------------------------------------

TEST(Hmac, MatchesRfc4231) {
    // Each entry holds key, data, the expected mac in hex, and a case number used only in failure
    // messages.
    const QJsonObject vectors = load_json(QStringLiteral("crypto/rfc4231_hmac_sha256.json"));
    for (const QJsonValue entry : vectors.value(QStringLiteral("tests")).toArray()) {
        const QJsonObject test = entry.toObject();
        const QByteArray expected = field(test, "mac");
        // Case 5 publishes only the first 128 bits.
        EXPECT_EQ(to_hex(jv::hmac(field(test, "key"), field(test, "data")).left(expected.size())), to_hex(expected))
            << "case " << test.value(QStringLiteral("case")).toInt();
    }
}

TEST(Hmac, MatchesWycheproof) {
    int applied = 0;
    for_each_wycheproof_case(QStringLiteral("hmac_sha256_test.json"), [&](const QJsonObject& group,
                                                                          const QJsonObject& test) {
        // tagSize is in bits, so a 128-bit group compares the first 16 bytes of the full 32-byte
        // MAC.
        const int tag_bytes = group.value(QStringLiteral("tagSize")).toInt() / 8;
        const QByteArray mac = jv::hmac(field(test, "key"), field(test, "msg")).left(tag_bytes);
        // Anything not marked invalid, including acceptable, is expected to match.
        const bool valid = test.value(QStringLiteral("result")).toString() != QLatin1String("invalid");
        EXPECT_EQ(mac == field(test, "tag"), valid) << "tcId " << test.value(QStringLiteral("tcId")).toInt();
        ++applied;
    });
    // Guards against a missing or empty vector file passing with no checks.
    EXPECT_GT(applied, 0);
}

// hkdf32 takes no salt argument, so only a zero-salt RFC vector can be checked against it.
TEST(Hkdf, MatchesRfc5869ZeroSaltCase) {
    const QJsonObject test = load_json(QStringLiteral("crypto/rfc5869_hkdf_sha256.json"));
    // The PRK step alone: HMAC keyed by the 32 zero bytes that stand for an empty salt.
    EXPECT_EQ(to_hex(jv::hmac(QByteArray(32, '\0'), field(test, "ikm"))), test.value(QStringLiteral("prk")).toString());
    // The vector's okm32 is compared as a whole; hkdf32 returns 32 bytes.
    EXPECT_EQ(to_hex(jv::hkdf32(field(test, "ikm"), field(test, "info"))),
              test.value(QStringLiteral("okm32")).toString());
}

TEST(Hkdf, MatchesWycheproofZeroSaltCases) {
    int applied = 0;
    for_each_wycheproof_case(QStringLiteral("hkdf_sha256_test.json"), [&](const QJsonObject&, const QJsonObject& test) {
        // hkdf32 is HKDF with a salt of 32 zero bytes. HMAC pads its key with
        // zeros to the 64-byte block, so an empty salt, or any salt of at most
        // 64 zero bytes, is the same salt. Its output is the first expand
        // block, so an OKM of L <= 32 bytes is its first L bytes, and a longer
        // OKM starts with it.
        const QByteArray salt = field(test, "salt");
        // A salt longer than 64 bytes, or one with any nonzero byte, is a different HMAC key and
        // is skipped.
        if (salt.size() > 64 || salt.count('\0') != salt.size()) {
            return;
        }
        // Every case left over must be a valid one. A fatal failure here returns only from this
        // lambda, so the loop goes on to the next case.
        ASSERT_EQ(test.value(QStringLiteral("result")).toString(), QStringLiteral("valid"));
        const QByteArray okm = field(test, "okm");
        // Example: for a 20-byte OKM both sides are 20 bytes long. For a 42-byte OKM, hkdf32's 32
        // bytes are compared with the OKM's first 32.
        EXPECT_EQ(to_hex(jv::hkdf32(field(test, "ikm"), field(test, "info")).left(okm.size())), to_hex(okm.left(32)))
            << "tcId " << test.value(QStringLiteral("tcId")).toInt();
        ++applied;
    });
    // 23 with an empty salt (six of them with 20 bytes of output), one with 32 zero bytes.
    EXPECT_EQ(applied, 24);
}

// The byte-array overload and the fixed-array overload must give the same key for the same bytes.
TEST(Hkdf, FixedArrayFormEqualsByteArrayForm) {
    // Distinct bytes 0 to 31, so any reordering or dropped byte between the two overloads would
    // change the output.
    std::array<unsigned char, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<unsigned char>(i);
    }
    const QByteArray bytes(reinterpret_cast<const char*>(key.data()), 32);
    // A real label from the format constants, so the info matches what production code passes.
    const QByteArray info = jv::format_label(jorvel::vault::format_v1::k_metadata_key_label);
    EXPECT_EQ(jv::hkdf32(key, info), jv::hkdf32(bytes, info));
    EXPECT_EQ(key[31], 31); // the caller's array is left alone
}

// ---- Chunk nonce, chunk AAD, metadata AAD ----------------------------------

TEST(ChunkNonce, IsFourZeroBytesAndBigEndianIndex) {
    // The nonce is 12 bytes: four zero bytes, then the index as a big-endian 64-bit integer.
    EXPECT_EQ(to_hex(jv::chunk_nonce(0)), QStringLiteral("000000000000000000000000"));
    EXPECT_EQ(to_hex(jv::chunk_nonce(1)), QStringLiteral("000000000000000000000001"));
    // Example: 256 is 0x0100, so byte 10 is 01 and byte 11 is 00.
    EXPECT_EQ(to_hex(jv::chunk_nonce(256)), QStringLiteral("000000000000000000000100"));
    // Every byte of the index differs, so a little-endian write or a 32-bit cut would show.
    EXPECT_EQ(to_hex(jv::chunk_nonce(0x0102030405060708ULL)), QStringLiteral("000000000102030405060708"));
}

TEST(ChunkAad, PinnedBytes) {
    // uuid_bytes turns the hyphenated text into the 16 raw bytes shown in the expected hex.
    const QByteArray aad = jv::chunk_aad(jv::uuid_bytes(k_object), 0x0102030405060708ULL);
    // 45 bytes: the 21-byte label, then 16 UUID bytes, then an 8-byte index.
    EXPECT_EQ(aad.size(), 45);
    EXPECT_EQ(to_hex(aad), QStringLiteral("6a6f7276656c2d7661756c74207631206368756e6b" // chunk label
                                          "0f1e2d3c4b5a49788695a4b3c2d1e0f9"           // object UUID bytes
                                          "0102030405060708"));                        // index
}

TEST(MetadataAad, PinnedBytes) {
    // Algorithm 2 binds the object; an empty parent leaves two 0x00 in a row;
    // a generation above 2^32 is written in full.
    EXPECT_EQ(to_hex(jv::metadata_aad(2, k_vault, k_object, QString(), QStringLiteral("file"), 4294967297LL, 1)),
              QStringLiteral("6a6f7276656c2d7661756c74206d65746164617461207632" // version-2 label
                             "00"
                             "31313131313131312d323232322d343333332d383434342d353535353535353535353535"
                             "00"
                             "30663165326433632d346235612d343937382d383639352d613462336332643165306639"
                             "00"
                             "00"
                             "66696c65"
                             "00"
                             "34323934393637323937"
                             "00"
                             "31"));
    // Algorithm 1 with a non-empty parent: the object UUID is absent, and the parent sits between
    // the vault id and the kind.
    const QString parent = QStringLiteral("22222222-3333-4444-9555-666666666666");
    EXPECT_EQ(to_hex(jv::metadata_aad(1, k_vault, k_object, parent, QStringLiteral("file"), 1, 1)),
              QStringLiteral("6a6f7276656c2d7661756c74206d65746164617461207631" // version-1 label
                             "00"
                             "31313131313131312d323232322d343333332d383434342d353535353535353535353535"
                             "00"
                             "32323232323232322d333333332d343434342d393535352d363636363636363636363636"
                             "00"
                             "66696c65"
                             "00"
                             "31"
                             "00"
                             "31"));
}

TEST(MetadataAad, LabelAndObjectBindingFollowTheAlgorithm) {
    const QString kind = QStringLiteral("file");
    const QString other = QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    // Only algorithm 2 binds the object UUID.
    EXPECT_EQ(jv::metadata_aad(1, k_vault, k_object, {}, kind, 1, 1),
              jv::metadata_aad(1, k_vault, other, {}, kind, 1, 1));
    // The same call with algorithm 2 must change when only the object UUID changes.
    EXPECT_NE(jv::metadata_aad(2, k_vault, k_object, {}, kind, 1, 1),
              jv::metadata_aad(2, k_vault, other, {}, kind, 1, 1));
    // Every other value, also one that a 32-bit cut would turn into 2, is version 1.
    const QByteArray v1 = jv::metadata_aad(1, k_vault, k_object, {}, kind, 1, 1);
    for (const std::int64_t algorithm :
         {std::int64_t{0}, std::int64_t{3}, std::int64_t{-2}, std::int64_t{4294967298LL}}) {
        // Each value must give exactly the algorithm-1 bytes, with the object UUID left out.
        EXPECT_EQ(jv::metadata_aad(algorithm, k_vault, k_object, {}, kind, 1, 1), v1) << algorithm;
    }
    // No 32-bit truncation of the integers.
    EXPECT_NE(jv::metadata_aad(1, k_vault, k_object, {}, kind, 4294967297LL, 1), v1);
    EXPECT_NE(jv::metadata_aad(1, k_vault, k_object, {}, kind, 1, 4294967297LL), v1);
    // 9007199254740991 is 2^53 - 1. The AAD must end with a zero separator followed by all of its
    // decimal digits.
    EXPECT_TRUE(jv::metadata_aad(1, k_vault, k_object, {}, kind, 1, 9007199254740991LL)
                    .endsWith(QByteArrayLiteral("\0"
                                                "9007199254740991")));
}

// ---- Manifest tag ----------------------------------------------------------

const char* const k_manifest_tag_input_hex =
    "001c"
    "6a6f7276656c2d7661756c74207631206d616e696665737420746167" // manifest-tag label
    "0010"
    "6a6f7276656c66696c652d7661756c74" // "jorvelfile-vault"
    "00000001"                         // u32 1
    "000b"
    "4145532d3235362d47434d" // "AES-256-GCM"
    "001a"
    "66697865642d7a65726f33322d626536342d696e6465782d7631" // nonce scheme
    "0f1e2d3c4b5a49788695a4b3c2d1e0f9"                     // object UUID
    "0000000000000410"                                     // plaintext total 1040
    "0000000000000430"                                     // ciphertext total 1072
    "0000000000000400"                                     // chunk plaintext size 1024
    "0000000000000002"                                     // chunk count
    "0000000000000000"
    "0000000000000400"
    "0000000000000410" // chunk 0
    "0000000000000001"
    "0000000000000010"
    "0000000000000020"; // chunk 1

TEST(ManifestTag, PinnedInput) {
    // Ciphertext sizes per chunk. 1040 is 1024 plaintext bytes plus a 16-byte tag, and 32 is a
    // 16-byte tail plus its tag, which gives the pinned plaintext sizes 1024 and 16 and the total
    // 1072.
    const std::vector<std::uint64_t> sizes{1040, 32};
    const QByteArray input = jv::manifest_tag_input(k_object, 1040, 1024, sizes);
    // 141 bytes of header fields, plus 24 bytes per chunk for index, plaintext size and ciphertext
    // size.
    EXPECT_EQ(input.size(), 189);
    EXPECT_EQ(to_hex(input), QString::fromLatin1(k_manifest_tag_input_hex));
}

TEST(ManifestTag, PinnedTag) {
    // HKDF and HMAC computed with Python's hmac module over the pinned input.
    QByteArray file_key(32, '\0');
    // file_key holds bytes 0 to 31, the same pattern as the fixed-array HKDF test.
    for (int i = 0; i < 32; ++i) {
        file_key[i] = static_cast<char>(i);
    }
    const std::vector<std::uint64_t> sizes{1040, 32};
    EXPECT_EQ(to_hex(jv::manifest_tag(file_key, k_object, 1040, 1024, sizes)),
              QStringLiteral("6a3949bd527aa9deec36c6827791b1e6f98f44c5254835214a2785b29c54d955"));
}

TEST(ManifestTag, EmptyChunkAndEmptyList) {
    // A lone 16-byte chunk is a tag over empty plaintext. Its entry shows plaintext size 0, and
    // the ciphertext total is 16.
    const std::vector<std::uint64_t> one_empty{16};
    EXPECT_TRUE(jv::manifest_tag_input(k_object, 0, 1024, one_empty)
                    .endsWith(hex("0000000000000010"
                                  "0000000000000400"
                                  "0000000000000001"
                                  "0000000000000000"
                                  "0000000000000000"
                                  "0000000000000010")));
    // With no chunks, the totals and the count are zero and no chunk entries follow the chunk
    // size.
    const QByteArray none = jv::manifest_tag_input(k_object, 0, 1024, {});
    EXPECT_TRUE(none.endsWith(hex("0000000000000000"
                                  "0000000000000000"
                                  "0000000000000400"
                                  "0000000000000000")));
    // Two 24-byte chunk entries fewer than the pinned input.
    EXPECT_EQ(none.size(), 189 - 48);
}

TEST(ManifestTag, Failures) {
    // (UINT64_MAX - 15) + 16 wraps past UINT64_MAX, so summing the ciphertext sizes overflows.
    const std::vector<std::uint64_t> overflow{UINT64_MAX - 15, 16};
    // (UINT64_MAX - 16) + 16 is exactly UINT64_MAX, the largest total that is still accepted.
    const std::vector<std::uint64_t> at_limit{UINT64_MAX - 16, 16};
    const QByteArray key(32, 'k');
    EXPECT_TRUE(fails_with(run([&] { return jv::manifest_tag(key, k_object, 0, 1024, overflow); }),
                           ErrorCategory::PackageStructureInvalid, "Manifest ciphertext size overflows."));
    EXPECT_TRUE(run([&] { return jv::manifest_tag_input(k_object, 0, 1024, at_limit); }).ok);
    // Upper-case hex in the object UUID is refused, not normalised.
    EXPECT_TRUE(fails_with(run([&] { return jv::manifest_tag(key, k_object.toUpper(), 0, 1024, {}); }),
                           ErrorCategory::PackageStructureInvalid, "Object UUID is not canonical lowercase UUIDv4."));
}

TEST(AppendString, LengthPrefixAndLimit) {
    QByteArray target("x");
    // 65535 is the largest length a two-byte prefix can hold. The prefix ffff is appended after
    // the existing first byte.
    jv::append_string(target, QByteArray(65535, 'a'));
    EXPECT_EQ(target.size(), 1 + 2 + 65535);
    EXPECT_EQ(to_hex(target.left(3)), QStringLiteral("78ffff"));
    EXPECT_TRUE(fails_with(run([] {
                               QByteArray out;
                               // 65536 does not fit in 16 bits, so it is refused rather than
                               // wrapped to 0.
                               jv::append_string(out, QByteArray(65536, 'a'));
                               return out;
                           }),
                           ErrorCategory::PackageStructureInvalid, "Manifest string is too long."));
}

// ---- AES-256-GCM -----------------------------------------------------------

TEST(AesGcm, MatchesWycheproof) {
    int applied = 0;
    int refused = 0;
    for_each_wycheproof_case(QStringLiteral("aes_gcm_test.json"), [&](const QJsonObject& group,
                                                                      const QJsonObject& test) {
        const int id = test.value(QStringLiteral("tcId")).toInt();
        const QByteArray key = field(test, "key"), iv = field(test, "iv"), aad = field(test, "aad");
        const QByteArray msg = field(test, "msg"), ct = field(test, "ct"), tag = field(test, "tag");
        // Only groups with 256-bit keys, 96-bit nonces and 128-bit tags reach the cipher. Each
        // other case must be refused by both open and seal.
        if (group.value(QStringLiteral("keySize")).toInt() != 256 ||
            group.value(QStringLiteral("ivSize")).toInt() != 96 ||
            group.value(QStringLiteral("tagSize")).toInt() != 128) {
            // AES-128/192 keys and nonces other than 12 bytes (empty, 1 to 257
            // bytes) are refused in both directions before any cipher call,
            // valid as they are for GCM in general.
            EXPECT_TRUE(fails_with(run([&] {
                                       // {ct, tag} builds an AesGcmSealed from the ciphertext and
                                       // the tag, in that order.
                                       return jv::aes_gcm_open(key, iv, aad, {ct, tag});
                                   }),
                                   ErrorCategory::PackageStructureInvalid, "Invalid AEAD input."))
                << "tcId " << id;
            EXPECT_TRUE(fails_with(run([&] { return sealed_bytes(jv::aes_gcm_seal(key, iv, aad, msg)); }),
                                   ErrorCategory::PackageStructureInvalid, "Invalid AEAD input."))
                << "tcId " << id;
            ++refused;
            return;
        }
        // Opening is tried for every supported case. An invalid case must fail with exactly the
        // authentication message.
        const Outcome opened = run([&] { return jv::aes_gcm_open(key, iv, aad, {ct, tag}); });
        if (test.value(QStringLiteral("result")).toString() == QLatin1String("invalid")) {
            EXPECT_TRUE(fails_with(opened, ErrorCategory::AuthenticationFailed, k_auth)) << "tcId " << id;
        } else {
            // For valid cases, sealing must reproduce the published ciphertext and tag, and
            // opening must return msg.
            const jv::AesGcmSealed sealed = jv::aes_gcm_seal(key, iv, aad, msg);
            EXPECT_EQ(to_hex(sealed.ciphertext), to_hex(ct)) << "tcId " << id;
            EXPECT_EQ(to_hex(sealed.tag), to_hex(tag)) << "tcId " << id;
            // A fatal failure here skips only the rest of this case.
            ASSERT_TRUE(opened.ok) << "tcId " << id << ": " << opened.message;
            EXPECT_EQ(to_hex(opened.value), to_hex(msg)) << "tcId " << id;
        }
        ++applied;
    });
    // Exact counts pin both the vector file and the refusal rules: 66 cases pass the size filter
    // and 250 are refused.
    EXPECT_EQ(applied, 66);
    EXPECT_EQ(refused, 250);
}

// Sizes in bytes of key, nonce and tag. encrypt selects seal, which has no tag input, so tag is
// used only when opening.
struct GcmCase {
    const char* name;
    bool encrypt;
    int key, nonce, tag;
};

TEST(AesGcm, InvalidInputBeforeAnyCipherCall) {
    // Tags of 15 and 17 bytes lie on either side of the accepted 16. The other sizes are one away
    // from 12 or 32.
    const GcmCase cases[] = {
        {"15-byte tag", false, 32, 12, 15},         {"17-byte tag", false, 32, 12, 17},
        {"11-byte nonce", false, 32, 11, 16},       {"31-byte key", false, 31, 12, 16},
        {"encrypt, 33-byte key", true, 33, 12, 16}, {"encrypt, 13-byte nonce", true, 32, 13, 16},
    };
    for (const GcmCase& c : cases) {
        // The 40 bytes of data act as plaintext for seal and as ciphertext for open.
        const QByteArray key(c.key, 'k'), nonce(c.nonce, 'n'), data(40, 'p');
        EXPECT_TRUE(fails_with(run([&] {
                                   return c.encrypt ? sealed_bytes(jv::aes_gcm_seal(key, nonce, {}, data))
                                                    : jv::aes_gcm_open(key, nonce, {}, {data, QByteArray(c.tag, 't')});
                               }),
                               ErrorCategory::PackageStructureInvalid, "Invalid AEAD input."))
            << c.name;
    }
}

TEST(AesGcm, EveryTamperedFieldFailsAuthenticationAndWipesOutput) {
    // chunk_nonce(7) gives a valid 12-byte nonce, so the nonce flip below changes its last byte.
    const QByteArray key(32, 'k'), nonce = jv::chunk_nonce(7), aad("associated"), plain(1000, 'p');
    const jv::AesGcmSealed sealed = jv::aes_gcm_seal(key, nonce, aad, plain);
    ASSERT_EQ(sealed.ciphertext.size(), 1000);
    ASSERT_EQ(sealed.tag.size(), 16);
    const QByteArray ct = sealed.ciphertext, tag = sealed.tag;
    // The untampered pair must open first, so each failure below comes from its single change.
    ASSERT_EQ(jv::aes_gcm_open(key, nonce, aad, {ct, tag}), plain);

    // Takes a copy and flips the lowest bit of one byte, leaving the original untouched.
    auto flipped = [](QByteArray bytes, int at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    struct Tamper {
        const char* name;
        QByteArray key, nonce, aad, ct, tag;
    };
    // Each case changes one input. The truncated case drops the last ciphertext byte but keeps the
    // tag.
    const Tamper cases[] = {
        {"ciphertext", key, nonce, aad, flipped(ct, 999), tag},
        {"tag", key, nonce, aad, ct, flipped(tag, 0)},
        {"nonce", key, flipped(nonce, 11), aad, ct, tag},
        {"aad", key, nonce, flipped(aad, 0), ct, tag},
        {"aad dropped", key, nonce, {}, ct, tag},
        {"key", flipped(key, 5), nonce, aad, ct, tag},
        {"truncated ciphertext", key, nonce, aad, ct.left(999), tag},
    };
    for (const Tamper& c : cases) {
        // Reset per case, so the wipe check counts only this call.
        jv::secret_cleanup_test::reset_cleanse_counters();
        EXPECT_TRUE(fails_with(run([&] {
                                   return jv::aes_gcm_open(c.key, c.nonce, c.aad, {c.ct, c.tag});
                               }),
                               ErrorCategory::AuthenticationFailed, k_auth))
            << c.name;
        // The unauthenticated plaintext was wiped before the error left.
        EXPECT_GE(jv::secret_cleanup_test::cleanse_bytes(), static_cast<std::uint64_t>(c.ct.size())) << c.name;
    }
}

TEST(AesGcm, EmptyInputIsTheTagAlone) {
    const QByteArray key(32, 'k'), nonce(12, 'n');
    // An empty plaintext still yields a 16-byte tag that covers the AAD.
    const jv::AesGcmSealed sealed = jv::aes_gcm_seal(key, nonce, {}, {});
    EXPECT_TRUE(sealed.ciphertext.isEmpty());
    ASSERT_EQ(sealed.tag.size(), 16);
    EXPECT_TRUE(jv::aes_gcm_open(key, nonce, {}, sealed).isEmpty());
    // With no ciphertext, the tag alone binds the AAD, so a one-byte AAD fails to open.
    EXPECT_TRUE(fails_with(run([&] { return jv::aes_gcm_open(key, nonce, QByteArray("x"), sealed); }),
                           ErrorCategory::AuthenticationFailed, k_auth));
}

// ---- Chunk cipher ----------------------------------------------------------

const QByteArray k_chunk_key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// One cipher, one key schedule, chunk after chunk: each is the one-shot AEAD
// under that chunk's nonce and AAD, and opens back in place.
TEST(ChunkCipher, EveryChunkIsTheAeadOfItsNonceAndAad) {
    const QByteArray object = jv::uuid_bytes(k_object);
    // A separate sealer and opener show that two instances built from the same key and object
    // agree, chunk after chunk.
    jv::ChunkCipher sealer(k_chunk_key, object);
    jv::ChunkCipher opener(k_chunk_key, object);
    const struct {
        std::uint64_t index;
        QByteArray plain;
    } chunks[] = {
        {0, QByteArray(1024, 'a')},
        {1, QByteArray("tail")},
        {2, QByteArray()},
        {1ULL << 40, QByteArray(17, 'z')},
    };
    for (const auto& c : chunks) {
        // Plaintext followed by 16 bytes of room, where seal writes the tag. Sealing works in
        // place over the plaintext.
        QByteArray buffer = c.plain + QByteArray(16, '\0');
        const auto size = static_cast<std::size_t>(c.plain.size());
        sealer.seal(c.index, buffer.data(), size, buffer.data() + size);
        const jv::AesGcmSealed expected =
            jv::aes_gcm_seal(k_chunk_key, jv::chunk_nonce(c.index), jv::chunk_aad(object, c.index), c.plain);
        // The in-place result must equal the one-shot AEAD under chunk_nonce and chunk_aad for
        // this index.
        EXPECT_EQ(to_hex(buffer), to_hex(expected.ciphertext + expected.tag)) << c.index;
        // open decrypts the same buffer in place, reading the tag from the 16 bytes after the
        // data.
        opener.open(c.index, buffer.data(), size, buffer.constData() + size);
        EXPECT_EQ(buffer.left(c.plain.size()), c.plain) << c.index;
    }
}

TEST(ChunkCipher, AChunkThatDoesNotAuthenticateIsWipedBeforeTheError) {
    const QByteArray object = jv::uuid_bytes(k_object);
    const QByteArray plain(1000, 'p');
    QByteArray sealed = plain + QByteArray(16, '\0');
    jv::ChunkCipher cipher(k_chunk_key, object);
    // Chunk 5 of the object: 1000 ciphertext bytes, then the tag at bytes 1000 to 1015.
    cipher.seal(5, sealed.data(), 1000, sealed.data() + 1000);

    auto flipped = [](QByteArray bytes, int at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    // Byte 1015 is the tag's last byte. The index and object cases change only the nonce or the
    // AAD, not the bytes.
    const struct {
        const char* name;
        std::uint64_t index;
        QByteArray object, chunk;
    } cases[] = {
        {"ciphertext", 5, object, flipped(sealed, 10)},
        {"tag", 5, object, flipped(sealed, 1015)},
        {"another index", 6, object, sealed},
        {"another object", 5, jv::uuid_bytes(k_vault), sealed},
    };
    for (const auto& c : cases) {
        QByteArray buffer = c.chunk;
        char* data = buffer.data(); // its own copy, detached before the count starts
        // A new opener per case, so each case uses its own object UUID.
        jv::ChunkCipher opener(k_chunk_key, c.object);
        // Reset after the copy is detached and the opener is built, so the count covers only open.
        jv::secret_cleanup_test::reset_cleanse_counters();
        EXPECT_TRUE(fails_with(run([&] {
                                   opener.open(c.index, data, 1000, data + 1000);
                                   return QByteArray();
                               }),
                               ErrorCategory::AuthenticationFailed, k_auth))
            << c.name;
        // Exactly the 1000 decrypted bytes were wiped, and the buffer reads back as zeros rather
        // than keeping unauthenticated plaintext.
        EXPECT_EQ(jv::secret_cleanup_test::cleanse_bytes(), 1000u) << c.name;
        EXPECT_EQ(buffer.left(1000), QByteArray(1000, '\0')) << c.name;
    }
}

// The chunk cipher refuses what the one-shot AEAD refuses, with its message
// and before any cipher call: a key of another size, a chunk past 2^31-1
// bytes (never touched, so a small buffer stands in for it).
TEST(ChunkCipher, RefusesWhatTheAeadRefusesWithItsMessage) {
    const QByteArray object = jv::uuid_bytes(k_object);
    // Empty and 16-byte keys are refused as well as 31 and 33; only 32 is accepted.
    for (const int size : {0, 16, 31, 33}) {
        EXPECT_TRUE(fails_with(run([&] {
                                   jv::ChunkCipher cipher(QByteArray(size, 'k'), object);
                                   return QByteArray();
                               }),
                               ErrorCategory::PackageStructureInvalid, "Invalid AEAD input."))
            << size << "-byte key";
    }
    jv::ChunkCipher cipher(k_chunk_key, object);
    QByteArray small(32, 's');
    // 2^31, one past INT_MAX, the largest chunk length accepted.
    const std::size_t oversized = std::size_t{INT_MAX} + 1;
    EXPECT_TRUE(fails_with(run([&] {
                               cipher.open(0, small.data(), oversized, small.constData() + 16);
                               return QByteArray();
                           }),
                           ErrorCategory::PackageStructureInvalid, "Invalid AEAD input."));
    EXPECT_TRUE(fails_with(run([&] {
                               cipher.seal(0, small.data(), oversized, small.data() + 16);
                               return QByteArray();
                           }),
                           ErrorCategory::PackageStructureInvalid, "Invalid AEAD input."));
    // Neither refused call wrote to the buffer.
    EXPECT_EQ(small, QByteArray(32, 's'));
    // The cipher is still good for the next chunk.
    QByteArray buffer(32, 'c');
    cipher.seal(0, buffer.data(), 16, buffer.data() + 16);
    cipher.open(0, buffer.data(), 16, buffer.constData() + 16);
    EXPECT_EQ(buffer.left(16), QByteArray(16, 'c'));
}

// ---- XChaCha20-Poly1305 ----------------------------------------------------

TEST(XChaCha, MatchesPublishedAeadVector) {
    const QJsonObject v = load_json(QStringLiteral("crypto/xchacha20_poly1305_aead.json"));
    const QByteArray key = field(v, "key"), nonce = field(v, "nonce"), aad = field(v, "aad");
    const QByteArray sealed = field(v, "ciphertext") + field(v, "tag");
    // xchacha_encrypt returns the ciphertext with the 16-byte tag appended, so it is compared with
    // the published ciphertext and tag joined together.
    EXPECT_EQ(to_hex(jv::xchacha_encrypt(key, nonce, aad, field(v, "plaintext"))), to_hex(sealed));
    EXPECT_EQ(jv::xchacha_decrypt(key, nonce, aad, sealed), field(v, "plaintext"));
}

TEST(XChaCha, MatchesWycheproof) {
    int applied = 0;
    for_each_wycheproof_case(QStringLiteral("xchacha20_poly1305_test.json"), [&](const QJsonObject&,
                                                                                 const QJsonObject& test) {
        const int id = test.value(QStringLiteral("tcId")).toInt();
        const QByteArray key = field(test, "key"), iv = field(test, "iv"), aad = field(test, "aad");
        const QByteArray msg = field(test, "msg"), sealed = field(test, "ct") + field(test, "tag");
        // Decryption is tried on every case first, and the case's result decides which checks
        // apply.
        const Outcome opened = run([&] { return jv::xchacha_decrypt(key, iv, aad, sealed); });
        if (test.value(QStringLiteral("result")).toString() == QLatin1String("invalid")) {
            // Also the cases with a nonce of another size: refused, never read past.
            EXPECT_TRUE(fails_with(opened, ErrorCategory::AuthenticationFailed, k_auth)) << "tcId " << id;
        } else {
            // Valid cases must reproduce the published ciphertext and tag, and decryption must
            // return msg.
            EXPECT_EQ(to_hex(jv::xchacha_encrypt(key, iv, aad, msg)), to_hex(sealed)) << "tcId " << id;
            ASSERT_TRUE(opened.ok) << "tcId " << id << ": " << opened.message;
            EXPECT_EQ(opened.value, msg) << "tcId " << id;
            if (aad.isEmpty()) { // the key wrap proper uses no additional data
                EXPECT_EQ(jv::xchacha_wrap(key, iv, msg), sealed) << "tcId " << id;
                EXPECT_EQ(jv::xchacha_unwrap(key, iv, sealed), msg) << "tcId " << id;
            }
        }
        ++applied;
    });
    // Guards against an empty or missing vector file passing with no checks.
    EXPECT_GT(applied, 0);
}

TEST(XChaCha, WrapFailures) {
    const QByteArray key(32, 'k'), nonce(24, 'n');
    const QByteArray wrapped = jv::xchacha_wrap(key, nonce, QByteArray(32, 'f'));
    // 48 = 32 wrapped bytes + a 16-byte tag.
    ASSERT_EQ(wrapped.size(), 48);
    // 15 bytes is shorter than a tag. It is reported as an authentication failure, not a structure
    // error.
    EXPECT_TRUE(fails_with(run([&] { return jv::xchacha_unwrap(key, nonce, QByteArray(15, 'c')); }),
                           ErrorCategory::AuthenticationFailed, k_auth));
    EXPECT_TRUE(fails_with(run([&] { return jv::xchacha_unwrap(QByteArray(32, 'x'), nonce, wrapped); }),
                           ErrorCategory::AuthenticationFailed, k_auth));
    EXPECT_TRUE(fails_with(run([&] { return jv::xchacha_unwrap(key, nonce, wrapped.left(47)); }),
                           ErrorCategory::AuthenticationFailed, k_auth));
    // A 12-byte nonce or a 16-byte key on the wrap side raises IoFailed with its own message, not
    // the authentication message.
    EXPECT_TRUE(fails_with(run([&] { return jv::xchacha_wrap(key, QByteArray(12, 'n'), QByteArray(32, 'f')); }),
                           ErrorCategory::IoFailed, "Key wrapping failed."));
    EXPECT_TRUE(fails_with(run([&] { return jv::xchacha_wrap(QByteArray(16, 'k'), nonce, QByteArray(32, 'f')); }),
                           ErrorCategory::IoFailed, "Key wrapping failed."));
}

// ---- Vault Intake ----------------------------------------------------------

// One valid Wycheproof ML-KEM-768 case: seed, encapsulation key, ciphertext and
// the shared secret that decapsulation yields.
struct MlKemCase {
    // seed is the 64-byte d || z, public_key the 1184-byte encapsulation key, and shared_secret
    // the 32 bytes used as the wrap key.
    QByteArray seed, public_key, ciphertext, shared_secret;
};

MlKemCase first_valid_mlkem_case() {
    MlKemCase found;
    // The whole file is scanned but only the first match is kept. An empty seed afterwards means
    // no case matched.
    for_each_wycheproof_case(QStringLiteral("mlkem_768_test.json"), [&](const QJsonObject&, const QJsonObject& test) {
        // Unflagged: the special cases include ciphertexts that decapsulate to the rejection secret.
        if (found.seed.isEmpty() && test.value(QStringLiteral("result")).toString() == QLatin1String("valid") &&
            test.value(QStringLiteral("flags")).toArray().isEmpty()) {
            found = {field(test, "seed"), field(test, "ek"), field(test, "c"), field(test, "K")};
        }
    });
    return found;
}

QByteArray private_key_from_seed(const QByteArray& seed) {
    // The public key is required by keypair_from_seed but is not used afterwards.
    std::array<std::uint8_t, mlkem::k_public_key_bytes> public_key{};
    // k_private_key_bytes is the expanded ML-KEM-768 key, whose offsets the tamper cases use.
    QByteArray private_key(static_cast<qsizetype>(mlkem::k_private_key_bytes), '\0');
    EXPECT_TRUE(mlkem::keypair_from_seed(reinterpret_cast<const std::uint8_t*>(seed.constData()), public_key.data(),
                                         reinterpret_cast<std::uint8_t*>(private_key.data())));
    return private_key;
}

// The sealed layout assembled with libsodium directly: ciphertext || nonce || wrap.
QByteArray assemble_sealed(const MlKemCase& kem, const QByteArray& nonce, const QByteArray& payload) {
    // Payload plus the 16-byte Poly1305 tag.
    QByteArray wrap(payload.size() + 16, '\0');
    unsigned long long length = 0;
    // sodium_init returns 0, or 1 if already initialised; only a negative value means failure.
    EXPECT_EQ(sodium_init() >= 0, true);
    // The KEM shared secret is the XChaCha20-Poly1305 key, with no additional data.
    EXPECT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(
                  reinterpret_cast<unsigned char*>(wrap.data()), &length,
                  reinterpret_cast<const unsigned char*>(payload.constData()), payload.size(), nullptr, 0, nullptr,
                  reinterpret_cast<const unsigned char*>(nonce.constData()),
                  reinterpret_cast<const unsigned char*>(kem.shared_secret.constData())),
              0);
    // Example: 1088-byte KEM ciphertext + 24-byte nonce + 32-byte payload + 16-byte tag gives the
    // 1160 checked below.
    return kem.ciphertext + nonce + wrap;
}

TEST(Intake, UnsealsAnIndependentlyAssembledWrap) {
    const MlKemCase kem = first_valid_mlkem_case();
    ASSERT_EQ(kem.seed.size(), 64);
    const QByteArray payload = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const QByteArray nonce(24, '\x24');
    const QByteArray sealed = assemble_sealed(kem, nonce, payload);
    ASSERT_EQ(sealed.size(), 1160);
    const QByteArray private_key = private_key_from_seed(kem.seed);

    // Unseal accepts either the 64-byte seed or the expanded private key, with the same result.
    EXPECT_EQ(to_hex(jv::intake_unseal(kem.seed, sealed)), to_hex(payload));
    EXPECT_EQ(to_hex(jv::intake_unseal(private_key, sealed)), to_hex(payload));

    auto flipped = [](QByteArray bytes, int at) {
        // Flips the high bit, so each change lands in a different field of the sealed layout.
        bytes[at] = static_cast<char>(bytes[at] ^ 0x80);
        return bytes;
    };
    QByteArray other_seed = kem.seed;
    other_seed[0] = static_cast<char>(other_seed[0] ^ 1);   // d
    other_seed[63] = static_cast<char>(other_seed[63] ^ 1); // z
    struct Tamper {
        const char* name;
        QByteArray key, sealed;
    };
    // Offsets 0 and 1087 are the first and last KEM ciphertext bytes, 1088 the first nonce byte,
    // 1112 the first wrapped byte and 1159 the last tag byte. 2400 - 64 = 2336 is the first byte
    // of H(ek).
    const Tamper cases[] = {
        {"KEM ciphertext (implicit rejection)", kem.seed, flipped(sealed, 0)},
        {"KEM ciphertext end", private_key, flipped(sealed, 1087)},
        {"nonce", kem.seed, flipped(sealed, 1088)},
        {"wrapped key", kem.seed, flipped(sealed, 1112)},
        {"tag", kem.seed, flipped(sealed, 1159)},
        {"other seed", other_seed, sealed},
        {"private key with broken H(ek)", flipped(private_key, 2400 - 64), sealed},
        {"100-byte private key", QByteArray(100, 'k'), sealed},
        {"empty private key", QByteArray(), sealed},
    };
    // Each case, including keys of the wrong length, is reported only as an authentication
    // failure.
    for (const Tamper& c : cases) {
        EXPECT_TRUE(fails_with(run([&] { return jv::intake_unseal(c.key, c.sealed); }),
                               ErrorCategory::AuthenticationFailed, k_auth))
            << c.name;
    }
}

TEST(Intake, LengthCheckComesFirst) {
    // Wrong in two ways: the sealed length wins over the private-key length.
    EXPECT_TRUE(fails_with(run([] { return jv::intake_unseal(QByteArray(100, 'k'), QByteArray(1159, 's')); }),
                           ErrorCategory::PackageStructureInvalid, "Vault Intake wrapped key has an invalid length."));
    // Here the 64-byte key is a seed size, so the 1161-byte sealed length alone causes the
    // refusal. 1159 and 1161 lie on either side of 1160.
    EXPECT_TRUE(fails_with(run([] { return jv::intake_unseal(QByteArray(64, 'k'), QByteArray(1161, 's')); }),
                           ErrorCategory::PackageStructureInvalid, "Vault Intake wrapped key has an invalid length."));
}

TEST(Intake, SealRoundTripsAndIsFreshEachTime) {
    const MlKemCase kem = first_valid_mlkem_case();
    const QByteArray payload(32, '\x5a');
    const QByteArray first = jv::intake_seal(kem.public_key, payload);
    const QByteArray second = jv::intake_seal(kem.public_key, payload);
    ASSERT_EQ(first.size(), 1160);
    ASSERT_EQ(second.size(), 1160);
    // Two seals of the same payload to the same key must differ in both the KEM ciphertext and the
    // 24-byte nonce.
    EXPECT_NE(first.left(1088), second.left(1088));
    EXPECT_NE(first.mid(1088, 24), second.mid(1088, 24));
    const QByteArray private_key = private_key_from_seed(kem.seed);
    for (const QByteArray& sealed : {first, second}) {
        EXPECT_EQ(jv::intake_unseal(kem.seed, sealed), payload);
        EXPECT_EQ(jv::intake_unseal(private_key, sealed), payload);
    }
}

TEST(Intake, SealChecksInOrder) {
    const MlKemCase kem = first_valid_mlkem_case();
    QByteArray malformed; // a Wycheproof key with a coefficient at or above q
    for_each_wycheproof_case(QStringLiteral("mlkem_768_encaps_test.json"),
                             [&](const QJsonObject&, const QJsonObject& test) {
                                 const QJsonArray flags = test.value(QStringLiteral("flags")).toArray();
                                 // Keeps the first encapsulation key flagged ModulusOverflow.
                                 if (malformed.isEmpty() && flags.contains(QStringLiteral("ModulusOverflow"))) {
                                     malformed = field(test, "ek");
                                 }
                             });
    // 1184 is the encapsulation key size; the modulus case below depends on finding one.
    ASSERT_EQ(malformed.size(), 1184);
    struct SealCase {
        const char* name;
        QByteArray public_key, payload;
        ErrorCategory category;
        std::string message;
    };
    // The first case has both a short payload and a short key, yet the payload error is raised, so
    // the payload size is checked before the key.
    const SealCase cases[] = {
        {"31-byte payload before the key", kem.public_key.left(1183), QByteArray(31, 'p'),
         ErrorCategory::InvalidInvocation, "Vault Intake wraps require a 32-byte key."},
        {"33-byte payload", kem.public_key, QByteArray(33, 'p'), ErrorCategory::InvalidInvocation,
         "Vault Intake wraps require a 32-byte key."},
        {"1183-byte key", kem.public_key.left(1183), QByteArray(32, 'p'), ErrorCategory::InvalidInvocation,
         "ML-KEM-768 public key has an invalid length."},
        {"modulus overflow", malformed, QByteArray(32, 'p'), ErrorCategory::UnsupportedFormat,
         "ML-KEM-768 is unavailable in this OpenSSL build."},
    };
    for (const SealCase& c : cases) {
        EXPECT_TRUE(fails_with(run([&] { return jv::intake_seal(c.public_key, c.payload); }), c.category, c.message))
            << c.name;
    }
}

// Raises the first coefficient below 4096 - q of the encoded vector at
// `offset` by q: the same value modulo q, but no longer reduced.
QByteArray raise_coefficient(QByteArray key, qsizetype offset) {
    // The 1152-byte vector holds 12-bit coefficients, two packed into each three bytes.
    for (qsizetype at = offset; at < offset + 1152; at += 3) {
        auto* b = reinterpret_cast<unsigned char*>(key.data() + at);
        // The first coefficient is byte 0 plus the low four bits of byte 1; the second is the high
        // four bits of byte 1 plus byte 2 shifted up.
        unsigned first = b[0] | ((b[1] & 0x0Fu) << 8);
        unsigned second = (b[1] >> 4) | (unsigned{b[2]} << 4);
        // 3329 is q. Adding it must keep the value under 4096 to fit in 12 bits. Example: 700
        // becomes 4029, while 800 would reach 4129 and is skipped.
        if (first + 3329 < 4096) {
            first += 3329;
        } else if (second + 3329 < 4096) {
            second += 3329;
        } else {
            continue;
        }
        // Repacks both coefficients into the same three bytes, with the same layout they were read
        // with.
        b[0] = static_cast<unsigned char>(first);
        b[1] = static_cast<unsigned char>((first >> 8) | (second << 4));
        b[2] = static_cast<unsigned char>(second >> 4);
        // Only one coefficient is raised, so the key differs from a reduced one in a single value.
        return key;
    }
    // Reached only if every coefficient in the vector is at least 767, that is 4096 - 3329.
    ADD_FAILURE() << "no coefficient can be raised";
    return key;
}

// Rewrites H(ek) so that the decapsulation-key hash check still passes.
QByteArray with_matching_hash(QByteArray key) {
    unsigned int length = 0;
    // ek occupies bytes 1152 to 2335 of the expanded key. Its SHA3-256 hash is written over bytes
    // 2336 to 2367, where H(ek) is stored.
    EXPECT_EQ(EVP_Digest(key.constData() + 1152, 1184, reinterpret_cast<unsigned char*>(key.data()) + 2336, &length,
                         EVP_sha3_256(), nullptr),
              1);
    return key;
}

TEST(Intake, ExpandedKeyIsImportedAsAKeyPair) {
    const MlKemCase kem = first_valid_mlkem_case();
    const QByteArray payload(32, '\x61');
    const QByteArray sealed = jv::intake_seal(kem.public_key, payload);
    const QByteArray private_key = private_key_from_seed(kem.seed);
    // The unchanged expanded key opens, so the failures below come from the raised coefficient.
    EXPECT_EQ(jv::intake_unseal(private_key, sealed), payload);

    const struct {
        const char* name;
        QByteArray key;
    } cases[] = {
        {"s coefficient raised by q", raise_coefficient(private_key, 0)},
        {"embedded ek coefficient raised by q, H(ek) rewritten",
         with_matching_hash(raise_coefficient(private_key, 1152))},
    };
    for (const auto& c : cases) {
        // The hash check alone passes these keys: only the modulus check refuses them.
        const auto* key = reinterpret_cast<const std::uint8_t*>(c.key.constData());
        ASSERT_TRUE(mlkem::private_key_is_valid(key)) << c.name;
        EXPECT_FALSE(mlkem::key_pair_is_valid(key)) << c.name;
        // Unseal refuses both keys with the plain authentication message.
        EXPECT_TRUE(fails_with(run([&] { return jv::intake_unseal(c.key, sealed); }),
                               ErrorCategory::AuthenticationFailed, k_auth))
            << c.name;
    }
}

// The module cannot link the engine; once the engine has used it, the
// module's wipes are the engine's counted wipes.
TEST(Intake, ModuleWipesAreCountedOnceTheEngineUsedIt) {
    namespace hooks = jv::secret_cleanup_test;
    const MlKemCase kem = first_valid_mlkem_case();
    (void)jv::intake_seal(kem.public_key, QByteArray(32, 'p'));

    std::array<std::uint8_t, mlkem::k_shared_secret_bytes> secret{};
    hooks::reset_cleanse_counters();
    // Empty spans fail decapsulation, and the only wipe is the 32-byte secret output.
    EXPECT_FALSE(mlkem::decapsulate(std::span<const std::uint8_t>{}, std::span<const std::uint8_t>{}, secret.data()));
    EXPECT_EQ(hooks::cleanse_calls(), 1u);
    EXPECT_EQ(hooks::cleanse_bytes(), 32u);

    std::array<std::uint8_t, mlkem::k_public_key_bytes> overflowing{};
    overflowing.fill(0xFF);
    const std::array<std::uint8_t, mlkem::k_message_bytes> message{};
    std::array<std::uint8_t, mlkem::k_ciphertext_bytes> ciphertext{};
    hooks::reset_cleanse_counters();
    // A public key of all 0xFF bytes has coefficients of 4095, above q, so encapsulation fails.
    EXPECT_FALSE(mlkem::encapsulate_with_message(overflowing.data(), message.data(), ciphertext.data(), secret.data()));
    // The failed call's output, then the 32 + 64 + 1088-byte workspace.
    EXPECT_EQ(hooks::cleanse_calls(), 2u);
    // 32 bytes of failed output, plus 1184 = 32 + 64 + 1088 bytes of workspace.
    EXPECT_EQ(hooks::cleanse_bytes(), 32u + 1184u);
}

} // namespace
