#include "ml_kem_768.h"
#include "ml_kem_768_internal.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace mlkem = jorvel::vault::ml_kem_768;

namespace {

using Bytes = std::span<const std::uint8_t>;

QJsonObject load_json(const QString& relative) {
    const QJsonDocument document = QJsonDocument::fromJson(jfv_test::read_file(jfv_test::data_path(relative)));
    EXPECT_TRUE(document.isObject()) << relative.toStdString();
    return document.object();
}

QByteArray hex_field(const QJsonObject& object, const char* name) {
    return QByteArray::fromHex(object.value(QLatin1String(name)).toString().toLatin1());
}

Bytes bytes(const QByteArray& array) {
    return {reinterpret_cast<const std::uint8_t*>(array.constData()), static_cast<std::size_t>(array.size())};
}

template <std::size_t N>
QByteArray to_qbytes(const std::array<std::uint8_t, N>& array) {
    return QByteArray(reinterpret_cast<const char*>(array.data()), static_cast<qsizetype>(N));
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& array) {
    return std::all_of(array.begin(), array.end(), [](std::uint8_t b) { return b == 0; });
}

// Calls check(test, result) for every test of every group of a Wycheproof
// file whose parameter set is ML-KEM-768.
void for_each_wycheproof_case(const QString& file,
                              const std::function<void(const QJsonObject&, const QString&)>& check) {
    const QJsonObject root = load_json(QStringLiteral("wycheproof/") + file);
    int cases = 0;
    for (const QJsonValue group : root.value(QLatin1String("testGroups")).toArray()) {
        const QJsonObject g = group.toObject();
        if (g.value(QLatin1String("parameterSet")).toString() != QLatin1String("ML-KEM-768")) {
            continue;
        }
        for (const QJsonValue value : g.value(QLatin1String("tests")).toArray()) {
            const QJsonObject test = value.toObject();
            const QString result = test.value(QLatin1String("result")).toString();
            SCOPED_TRACE(file.toStdString() + " tcId " + std::to_string(test.value(QLatin1String("tcId")).toInt()) +
                         " (" + result.toStdString() + ") " +
                         test.value(QLatin1String("comment")).toString().toStdString());
            ASSERT_TRUE(result == QLatin1String("valid") || result == QLatin1String("invalid") ||
                        result == QLatin1String("acceptable"));
            check(test, result);
            ++cases;
        }
    }
    // Guards against a renamed field or group silently skipping the file.
    EXPECT_GT(cases, 0) << file.toStdString();
}

// A valid case must succeed with the expected output, an invalid one must be
// refused; an acceptable one may go either way, but if it succeeds its output
// must still be the expected one.
void expect_outcome(const QString& result, bool ok) {
    if (result == QLatin1String("valid")) {
        EXPECT_TRUE(ok);
    } else if (result == QLatin1String("invalid")) {
        EXPECT_FALSE(ok);
    }
}

TEST(MlKem768Wycheproof, KeyGenerationFromSeed) {
    for_each_wycheproof_case(QStringLiteral("mlkem_768_keygen_seed_test.json"), [](const QJsonObject& test,
                                                                                   const QString& result) {
        std::array<std::uint8_t, mlkem::k_public_key_bytes> ek{};
        std::array<std::uint8_t, mlkem::k_private_key_bytes> dk{};
        const bool ok = mlkem::keypair_from_seed(bytes(hex_field(test, "seed")), ek.data(), dk.data());
        expect_outcome(result, ok);
        if (ok) {
            EXPECT_EQ(to_qbytes(ek).toHex(), hex_field(test, "ek").toHex());
            EXPECT_EQ(to_qbytes(dk).toHex(), hex_field(test, "dk").toHex());
            EXPECT_TRUE(mlkem::public_key_is_valid(ek.data()));
            EXPECT_TRUE(mlkem::private_key_is_valid(dk.data()));
        }
    });
}

// Includes encapsulation keys with a coefficient of q or more, which the
// modulus check must refuse, and keys of the wrong length.
TEST(MlKem768Wycheproof, EncapsulationWithGivenMessage) {
    for_each_wycheproof_case(QStringLiteral("mlkem_768_encaps_test.json"), [](const QJsonObject& test,
                                                                              const QString& result) {
        const QByteArray ek = hex_field(test, "ek");
        std::array<std::uint8_t, mlkem::k_ciphertext_bytes> c{};
        std::array<std::uint8_t, mlkem::k_shared_secret_bytes> k{};
        k.fill(0xAA);
        const bool ok = mlkem::encapsulate_with_message(bytes(ek), bytes(hex_field(test, "m")), c.data(), k.data());
        expect_outcome(result, ok);
        EXPECT_EQ(mlkem::public_key_is_valid(bytes(ek)), ok);
        if (ok) {
            EXPECT_EQ(to_qbytes(c).toHex(), hex_field(test, "c").toHex());
            EXPECT_EQ(to_qbytes(k).toHex(), hex_field(test, "K").toHex());
        } else {
            EXPECT_TRUE(all_zero(k)) << "a refused encapsulation leaves no secret behind";
        }
    });
}

// Includes decapsulation keys whose embedded H(ek) does not match, wrong
// lengths, and ciphertexts that a faulty re-encryption comparison would accept.
TEST(MlKem768Wycheproof, DecapsulationWithExpandedKey) {
    for_each_wycheproof_case(QStringLiteral("mlkem_768_semi_expanded_decaps_test.json"),
                             [](const QJsonObject& test, const QString& result) {
                                 const QByteArray dk = hex_field(test, "dk");
                                 std::array<std::uint8_t, mlkem::k_shared_secret_bytes> k{};
                                 k.fill(0xAA);
                                 const bool ok = mlkem::decapsulate(bytes(dk), bytes(hex_field(test, "c")), k.data());
                                 expect_outcome(result, ok);
                                 if (ok) {
                                     EXPECT_EQ(to_qbytes(k).toHex(), hex_field(test, "K").toHex());
                                     EXPECT_TRUE(mlkem::private_key_is_valid(bytes(dk)));
                                 } else {
                                     EXPECT_TRUE(all_zero(k)) << "a refused decapsulation leaves no secret behind";
                                 }
                             });
}

// Seed -> key pair -> decapsulation, including implicit-rejection cases (the
// expected K is then J(z || c)) and seeds or ciphertexts of the wrong length.
TEST(MlKem768Wycheproof, KeyGenerationAndDecapsulation) {
    for_each_wycheproof_case(QStringLiteral("mlkem_768_test.json"), [](const QJsonObject& test, const QString& result) {
        std::array<std::uint8_t, mlkem::k_public_key_bytes> ek{};
        std::array<std::uint8_t, mlkem::k_private_key_bytes> dk{};
        std::array<std::uint8_t, mlkem::k_shared_secret_bytes> k{};
        bool ok = mlkem::keypair_from_seed(bytes(hex_field(test, "seed")), ek.data(), dk.data());
        if (ok && test.contains(QLatin1String("ek"))) {
            EXPECT_EQ(to_qbytes(ek).toHex(), hex_field(test, "ek").toHex());
        }
        ok = ok && mlkem::decapsulate(Bytes(dk), bytes(hex_field(test, "c")), k.data());
        expect_outcome(result, ok);
        if (ok) {
            EXPECT_EQ(to_qbytes(k).toHex(), hex_field(test, "K").toHex());
        }
    });
}

class MlKem768Noble : public ::testing::Test {
protected:
    void SetUp() override {
        const QJsonObject root = load_json(QStringLiteral("mlkem/noble_mlkem768_kat.json"));
        vectors_ = root.value(QLatin1String("vectors")).toArray();
        ASSERT_FALSE(vectors_.isEmpty());
    }
    QJsonArray vectors_;
};

TEST_F(MlKem768Noble, KnownAnswers) {
    for (qsizetype i = 0; i < vectors_.size(); ++i) {
        SCOPED_TRACE("noble vector " + std::to_string(i));
        const QJsonObject v = vectors_.at(i).toObject();

        std::array<std::uint8_t, mlkem::k_public_key_bytes> ek{};
        std::array<std::uint8_t, mlkem::k_private_key_bytes> dk{};
        ASSERT_TRUE(mlkem::keypair_from_seed(bytes(hex_field(v, "seed")), ek.data(), dk.data()));
        EXPECT_EQ(to_qbytes(ek).toHex(), hex_field(v, "public_key").toHex());
        EXPECT_EQ(to_qbytes(dk).toHex(), hex_field(v, "private_key").toHex());

        std::array<std::uint8_t, mlkem::k_ciphertext_bytes> c{};
        std::array<std::uint8_t, mlkem::k_shared_secret_bytes> k{};
        ASSERT_TRUE(mlkem::encapsulate_with_message(bytes(hex_field(v, "public_key")), bytes(hex_field(v, "message")),
                                                    c.data(), k.data()));
        EXPECT_EQ(to_qbytes(c).toHex(), hex_field(v, "ciphertext").toHex());
        EXPECT_EQ(to_qbytes(k).toHex(), hex_field(v, "shared_secret").toHex());

        const QByteArray private_key = hex_field(v, "private_key");
        k.fill(0);
        ASSERT_TRUE(mlkem::decapsulate(bytes(private_key), bytes(hex_field(v, "ciphertext")), k.data()));
        EXPECT_EQ(to_qbytes(k).toHex(), hex_field(v, "shared_secret").toHex());

        // A flipped bit is not an error: decapsulation returns the
        // implicit-rejection secret, which the peer cannot predict.
        k.fill(0);
        ASSERT_TRUE(mlkem::decapsulate(bytes(private_key), bytes(hex_field(v, "tampered_ciphertext")), k.data()));
        EXPECT_EQ(to_qbytes(k).toHex(), hex_field(v, "rejection_shared_secret").toHex());
    }
}

// Only the rejection secret depends on z: a changed z changes nothing for a
// good ciphertext, and the hash check does not cover it.
TEST_F(MlKem768Noble, ImplicitRejectionDependsOnZOnly) {
    const QJsonObject v = vectors_.at(2).toObject();
    QByteArray private_key = hex_field(v, "private_key");
    private_key[private_key.size() - 1] = static_cast<char>(private_key.at(private_key.size() - 1) ^ 0x01);
    std::array<std::uint8_t, mlkem::k_shared_secret_bytes> k{};
    ASSERT_TRUE(mlkem::decapsulate(bytes(private_key), bytes(hex_field(v, "ciphertext")), k.data()));
    EXPECT_EQ(to_qbytes(k).toHex(), hex_field(v, "shared_secret").toHex());
    ASSERT_TRUE(mlkem::decapsulate(bytes(private_key), bytes(hex_field(v, "tampered_ciphertext")), k.data()));
    EXPECT_NE(to_qbytes(k).toHex(), hex_field(v, "rejection_shared_secret").toHex());
}

// Encapsulation with fresh randomness: two runs differ, and the matching
// private key recovers each secret.
TEST_F(MlKem768Noble, RandomEncapsulationDecapsulatesWithTheMatchingKey) {
    const QJsonObject v = vectors_.at(3).toObject();
    const QByteArray public_key = hex_field(v, "public_key");
    const QByteArray private_key = hex_field(v, "private_key");
    std::array<std::array<std::uint8_t, mlkem::k_ciphertext_bytes>, 2> c{};
    std::array<std::array<std::uint8_t, mlkem::k_shared_secret_bytes>, 2> k{};
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(mlkem::encapsulate(bytes(public_key), c[i].data(), k[i].data()));
        std::array<std::uint8_t, mlkem::k_shared_secret_bytes> recovered{};
        ASSERT_TRUE(mlkem::decapsulate(bytes(private_key), Bytes(c[i]), recovered.data()));
        EXPECT_EQ(to_qbytes(recovered).toHex(), to_qbytes(k[i]).toHex());
    }
    EXPECT_NE(to_qbytes(c[0]), to_qbytes(c[1]));
    EXPECT_NE(to_qbytes(k[0]), to_qbytes(k[1]));

    // An invalid public key is refused before any randomness is used.
    QByteArray unreduced = public_key;
    unreduced[0] = static_cast<char>(0x01); // first coefficient 0xD01 = q
    unreduced[1] = static_cast<char>((unreduced.at(1) & 0xF0) | 0x0D);
    std::array<std::uint8_t, mlkem::k_shared_secret_bytes> refused{};
    refused.fill(0xAA);
    EXPECT_FALSE(mlkem::encapsulate(bytes(unreduced), c[0].data(), refused.data()));
    EXPECT_TRUE(all_zero(refused));
    EXPECT_FALSE(
        mlkem::encapsulate(bytes(public_key.left(mlkem::k_public_key_bytes - 1)), c[0].data(), refused.data()));
}

// The rejection sampler squeezes SHAKE128 once and squeezes a longer output
// when that runs short, which practically never happens at the normal size.
// Starting from tiny first squeezes runs that path many times and must give
// the same polynomial.
TEST(MlKem768Sampling, ResqueezingGivesTheSameCoefficients) {
    for (std::uint8_t s = 0; s < 3; ++s) {
        std::array<std::uint8_t, mlkem::detail::k_sample_ntt_seed_bytes> seed{};
        seed.fill(static_cast<std::uint8_t>(0x11 * s));
        seed[32] = s;
        seed[33] = static_cast<std::uint8_t>(2 - s);
        std::array<std::uint16_t, 256> expected{};
        ASSERT_TRUE(
            mlkem::detail::sample_ntt(seed.data(), mlkem::detail::k_default_first_squeeze_bytes, expected.data()));
        EXPECT_TRUE(std::all_of(expected.begin(), expected.end(), [](std::uint16_t c) { return c < 3329; }));
        for (const std::size_t first : {std::size_t{3}, std::size_t{48}, std::size_t{501}, std::size_t{1008}}) {
            SCOPED_TRACE("first squeeze " + std::to_string(first));
            std::array<std::uint16_t, 256> got{};
            ASSERT_TRUE(mlkem::detail::sample_ntt(seed.data(), first, got.data()));
            EXPECT_EQ(got, expected);
        }
    }
    std::array<std::uint8_t, mlkem::detail::k_sample_ntt_seed_bytes> seed{};
    std::array<std::uint16_t, 256> got{};
    EXPECT_FALSE(mlkem::detail::sample_ntt(seed.data(), 0, got.data()));
    EXPECT_FALSE(mlkem::detail::sample_ntt(seed.data(), 100, got.data()));
}

// The engine hands the module its counted wiping routine. Both ways out of a
// call go through it: the wipe of a failed call's output and the workspace
// guard; without a routine the module still wipes, with OPENSSL_cleanse.
std::array<std::size_t, 8> g_wiped_sizes{};
std::size_t g_wipes = 0;

void recording_wipe(void* data, std::size_t size) noexcept {
    std::memset(data, 0, size);
    if (g_wipes < g_wiped_sizes.size()) {
        g_wiped_sizes[g_wipes] = size;
    }
    ++g_wipes;
}

TEST(MlKem768Wiping, EveryWipeGoesThroughTheInstalledRoutine) {
    std::array<std::uint8_t, mlkem::k_public_key_bytes> overflowing{};
    overflowing[0] = 0xFF; // first coefficient 0xFFF >= q
    overflowing[1] = 0x0F;
    const std::array<std::uint8_t, mlkem::k_message_bytes> message{};
    std::array<std::uint8_t, mlkem::k_ciphertext_bytes> ciphertext{};
    std::array<std::uint8_t, mlkem::k_shared_secret_bytes> secret{};

    struct Case {
        const char* name;
        std::function<bool()> call;
        std::vector<std::size_t> wiped;
    };
    const Case cases[] = {
        {"decapsulation inputs of the wrong length",
         [&] { return mlkem::decapsulate(Bytes{}, Bytes{}, secret.data()); },
         {mlkem::k_shared_secret_bytes}},
        // The output first, then the 32 + 64 + 1088-byte workspace on return.
        {"encapsulation to a key with a coefficient of q or more",
         [&] {
             return mlkem::encapsulate_with_message(overflowing.data(), message.data(), ciphertext.data(),
                                                    secret.data());
         },
         {mlkem::k_shared_secret_bytes, 1184}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        secret.fill(0xAA);
        g_wipes = 0;
        mlkem::set_wipe_routine(&recording_wipe);
        EXPECT_FALSE(c.call());
        ASSERT_LE(g_wipes, g_wiped_sizes.size());
        EXPECT_EQ(std::vector<std::size_t>(g_wiped_sizes.begin(), g_wiped_sizes.begin() + g_wipes), c.wiped);
        EXPECT_TRUE(all_zero(secret));

        secret.fill(0xAA);
        g_wipes = 0;
        mlkem::set_wipe_routine(nullptr);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(g_wipes, 0u);
        EXPECT_TRUE(all_zero(secret));
    }
}

} // namespace
