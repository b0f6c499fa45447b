/*
 * Tests jv::resolve_file_key by building manifest wraps and key files for every key kind and
 * checking the outcome of each combination. The wrap kinds are direct, XChaCha20-Poly1305 under a
 * root, scope or share key, and an ML-KEM-768 intake seal. keys() loads the shared key material
 * once, taking the intake pair from the first plain valid Wycheproof ML-KEM-768 case. Wrap turns
 * one wrap into the manifest and fixed-file map that resolve_file_key reads. resolve() fills a key
 * file, runs the call and also checks that the key file's key bytes are left untouched. The defect
 * tables pair two faults in one wrap, so the error reported shows which check runs first.
 */
#include "vault_file_key.h"

#include "crypto_test_support.h"
#include "ml_kem_768.h"
#include "vault_crypto.h"
#include "vault_internal.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace jv = jf::verification;
namespace mlkem = jorvel::vault::ml_kem_768;
using jv::ErrorCategory;
using jv::KeyType;
using namespace crypto_test;

namespace {

// Paths in the fixed-file map under which resolve_file_key finds the wrapped ciphertext and its
// tag.
const QString k_ct = QStringLiteral("wrapped-file-key/ciphertext.bin");
const QString k_tag = QStringLiteral("wrapped-file-key/tag.bin");

// The 32-byte default matches the 32 bytes that set_key copies into a key file.
QByteArray filled(char value, int size = 32) { return QByteArray(size, value); }

// The file key every successful wrap must yield; results are compared in hex against it.
const QByteArray k_file_key = hex("f00102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// 24 bytes (48 hex digits), the XChaCha20 nonce size; the keyed-defect table truncates it to 23 to
// reach the nonce-length check.
const QByteArray k_wrap_nonce = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7");

// The key material of the fixtures: one key per kind.
struct Keys {
    // Each symmetric key is 32 copies of a different byte, so a wrap made under one can never
    // authenticate under another.
    QByteArray root = filled('\x11'), scope = filled('\x22'), share = filled('\x33');
    QByteArray seed, private_key, public_key;
};

// The function-local static builds the fixture once, on first use, so the Wycheproof file is read
// only once per run.
const Keys& keys() {
    static const Keys value = [] {
        Keys k;
        for_each_wycheproof_case(QStringLiteral("mlkem_768_test.json"), [&](const QJsonObject&, const QJsonObject& t) {
            // The isEmpty guard keeps the first valid case without flags and ignores all later
            // matches.
            if (k.seed.isEmpty() && t.value(QStringLiteral("result")).toString() == QLatin1String("valid") &&
                t.value(QStringLiteral("flags")).toArray().isEmpty()) {
                k.seed = field(t, "seed");
                k.public_key = field(t, "ek");
            }
        });
        // The private key buffer is sized to the library's expanded length and zero-filled, then
        // overwritten by keypair_from_seed from the chosen seed.
        k.private_key = QByteArray(static_cast<qsizetype>(mlkem::k_private_key_bytes), '\0');
        std::array<std::uint8_t, mlkem::k_public_key_bytes> derived{};
        // EXPECT_TRUE records a failed derivation without aborting, so later tests still run
        // against the fixture.
        EXPECT_TRUE(mlkem::keypair_from_seed(reinterpret_cast<const std::uint8_t*>(k.seed.constData()), derived.data(),
                                             reinterpret_cast<std::uint8_t*>(k.private_key.data())));
        return k;
    }();
    return value;
}

// ---- Wraps -----------------------------------------------------------------

struct Wrap {
    // Mirrors the manifest's file_key_wrap fields plus the two fixed files; aggregate initializers
    // below follow this field order.
    QString key_source, algorithm, nonce;
    std::uint64_t version = 0, recipient_key_version = 0;
    QByteArray ciphertext, tag;

    // The brace order here (algorithm, source, nonce, recipient version, version) differs from
    // Wrap's own field order.
    jv::Manifest manifest() const {
        jv::Manifest manifest;
        manifest.file_key_wrap = {algorithm, key_source, nonce, recipient_key_version, version};
        return manifest;
    }
    QHash<QString, QByteArray> fixed() const { return {{k_ct, ciphertext}, {k_tag, tag}}; }
};

// A direct wrap carries nothing: no nonce, zero versions and empty ciphertext and tag, since the
// direct key file holds the file key itself.
Wrap direct_wrap() {
    return {QStringLiteral("direct-content-key"), QStringLiteral("direct-content-key"), QString(), 0, 0, {}, {}};
}

// xchacha_wrap output is split after 32 bytes, the file key's length, into ciphertext and tag;
// version is 1 and recipient version 0.
Wrap keyed_wrap(const char* source, const QByteArray& wrapping_key) {
    const QByteArray wrapped = jv::xchacha_wrap(wrapping_key, k_wrap_nonce, k_file_key);
    return {QString::fromLatin1(source),
            QStringLiteral("XChaCha20-Poly1305-IETF"),
            jv::b64url(k_wrap_nonce),
            1,
            0,
            wrapped.left(32),
            wrapped.mid(32)};
}

Wrap intake_wrap() {
    // Sealed once and cached, so every intake row perturbs the same bytes. The 1159- and 1161-byte
    // defect rows show the seal is 1160 bytes: 1144 of ciphertext and a 16-byte tag.
    static const QByteArray sealed = jv::intake_seal(keys().public_key, k_file_key);
    return {QStringLiteral("vault-intake"),
            QStringLiteral("ML-KEM-768+XChaCha20-Poly1305"),
            QString(),
            3,
            1,
            sealed.left(1144),
            sealed.mid(1144)};
}

// ---- Key files ---------------------------------------------------------------

enum class Key { Direct, Root, Scope, Share, IntakeSeed, IntakePrivate, IntakePublicOnly, IntakeVersion2, Export };

// Every key kind, so each wrap can be tried against all of them.
const Key k_all_keys[] = {
    Key::Direct,           Key::Root,           Key::Scope, Key::Share, Key::IntakeSeed, Key::IntakePrivate,
    Key::IntakePublicOnly, Key::IntakeVersion2, Key::Export};

const char* key_name(Key key) {
    switch (key) {
    case Key::Direct: return "direct key";
    case Key::Root: return "root key";
    case Key::Scope: return "scope key";
    case Key::Share: return "public share key";
    case Key::IntakeSeed: return "intake seed";
    case Key::IntakePrivate: return "intake 2400-byte private key";
    case Key::IntakePublicOnly: return "intake public key only";
    case Key::IntakeVersion2: return "intake seed, recipient version 2";
    case Key::Export: return "export key";
    }
    // Only reached for a value outside the enumerators.
    return "?";
}

// Copies exactly 32 bytes, so bytes must hold at least that many.
void set_key(jv::KeyFile& file, KeyType type, const QByteArray& bytes) {
    file.type = type;
    std::copy_n(bytes.constData(), 32, reinterpret_cast<char*>(file.key.data()));
    file.has_key = true;
}

// Fills a key file as the loader would for that kind.
void fill(jv::KeyFile& file, Key key) {
    // Intake kinds share the public key; IntakePrivate gives the expanded private key, the seed
    // kinds the seed, and IntakePublicOnly leaves the private key empty.
    switch (key) {
    case Key::Direct: set_key(file, KeyType::DirectContentKey, k_file_key); return;
    case Key::Root: set_key(file, KeyType::RootKey, keys().root); return;
    case Key::Scope: set_key(file, KeyType::ScopeKey, keys().scope); return;
    case Key::Share: set_key(file, KeyType::PublicShareKey, keys().share); return;
    case Key::IntakeSeed:
    case Key::IntakePrivate:
    case Key::IntakePublicOnly:
    case Key::IntakeVersion2:
        file.type = KeyType::VaultIntakeKey;
        // Only IntakeVersion2 differs from the intake wrap's recipient version 1.
        file.recipient_key_version = key == Key::IntakeVersion2 ? 2 : 1;
        file.intake_public_key = keys().public_key;
        if (key != Key::IntakePublicOnly) {
            file.intake_private_key = key == Key::IntakePrivate ? keys().private_key : keys().seed;
        }
        return;
    case Key::Export:
        file.type = KeyType::VaultContentVerificationKey;
        // The export key holds the file key itself as base64url, yet the cross table expects it to
        // open no wrap.
        file.export_content_key_b64url = jv::b64url(k_file_key).toLatin1();
        return;
    }
}

Outcome resolve(const Wrap& wrap, Key key) {
    jv::KeyFile file;
    fill(file, key);
    // Copied before the call so the check after it can show resolve_file_key never writes into the
    // key file's key.
    const std::array<unsigned char, 32> before = file.key;
    Outcome outcome = run([&] { return jv::resolve_file_key(wrap.manifest(), wrap.fixed(), file); });
    EXPECT_EQ(file.key, before) << "the key file is not changed";
    return outcome;
}

// One message for every authentication failure, so a wrong key, a bad tag and a wrong recipient
// cannot be told apart.
const std::string k_auth = "Authentication failed.";

// ---- Wraps x key types -------------------------------------------------------

TEST(ResolveFileKey, EveryWrapOpensOnlyWithItsOwnKeyType) {
    struct Row {
        const char* name;
        std::function<Wrap()> wrap;
        std::vector<Key> opens;
    };
    // The intake wrap opens with either the seed or the expanded private key; every other pairing
    // must fail authentication.
    const Row rows[] = {
        {"direct", direct_wrap, {Key::Direct}},
        {"root", [] { return keyed_wrap("root-key", keys().root); }, {Key::Root}},
        {"scope", [] { return keyed_wrap("scope-key", keys().scope); }, {Key::Scope}},
        {"public share", [] { return keyed_wrap("public-share-key", keys().share); }, {Key::Share}},
        {"vault intake", intake_wrap, {Key::IntakeSeed, Key::IntakePrivate}},
    };
    for (const Row& row : rows) {
        const Wrap wrap = row.wrap();
        for (const Key key : k_all_keys) {
            const Outcome outcome = resolve(wrap, key);
            // A key listed in opens must return exactly k_file_key; any other key must fail with
            // the shared authentication message.
            if (std::find(row.opens.begin(), row.opens.end(), key) != row.opens.end()) {
                ASSERT_TRUE(outcome.ok) << row.name << " wrap, " << key_name(key) << ": " << outcome.message;
                EXPECT_EQ(to_hex(outcome.value), to_hex(k_file_key)) << row.name << " wrap, " << key_name(key);
            } else {
                EXPECT_TRUE(fails_with(outcome, ErrorCategory::AuthenticationFailed, k_auth))
                    << row.name << " wrap, " << key_name(key);
            }
        }
    }
}

// ---- Defective wraps, in check order ---------------------------------------

struct Defect {
    const char* name;
    std::function<Wrap()> wrap;
    Key key;
    ErrorCategory category;
    std::string message;
};

// Each defect calls its generator, so every row starts from a fresh, unmodified wrap.
void expect_defects(const std::vector<Defect>& defects) {
    for (const Defect& d : defects) {
        EXPECT_TRUE(fails_with(resolve(d.wrap(), d.key), d.category, d.message)) << d.name;
    }
}

Wrap root() { return keyed_wrap("root-key", keys().root); }

TEST(ResolveFileKey, DirectWrapDefectsAreAuthenticationFailures) {
    // Returns a generator that copies the change, applying it to a new direct wrap on each call.
    const auto direct = [](const std::function<void(Wrap&)>& change) {
        return [change] {
            Wrap w = direct_wrap();
            change(w);
            return w;
        };
    };
    // For a direct wrap, a stray tag, ciphertext, version or nonce counts as an authentication
    // failure; only a different algorithm makes it an unknown wrap.
    expect_defects({
        {"one-byte tag", direct([](Wrap& w) { w.tag = "t"; }), Key::Direct, ErrorCategory::AuthenticationFailed,
         k_auth},
        {"ciphertext", direct([](Wrap& w) { w.ciphertext = filled('c'); }), Key::Direct,
         ErrorCategory::AuthenticationFailed, k_auth},
        {"version 1", direct([](Wrap& w) { w.version = 1; }), Key::Direct, ErrorCategory::AuthenticationFailed, k_auth},
        {"recipient version 1", direct([](Wrap& w) { w.recipient_key_version = 1; }), Key::Direct,
         ErrorCategory::AuthenticationFailed, k_auth},
        {"nonce", direct([](Wrap& w) { w.nonce = QStringLiteral("AAAA"); }), Key::Direct,
         ErrorCategory::AuthenticationFailed, k_auth},
        {"other algorithm is an unknown wrap",
         direct([](Wrap& w) { w.algorithm = QStringLiteral("XChaCha20-Poly1305-IETF"); }), Key::Direct,
         ErrorCategory::UnsupportedFormat, "Unsupported file-key wrap."},
    });
}

TEST(ResolveFileKey, KeyedWrapDefectsInOrder) {
    const auto changed = [](const std::function<void(Wrap&)>& change) {
        return [change] {
            Wrap w = root();
            change(w);
            return w;
        };
    };
    // Decodes to 23 bytes, one short of the nonce size.
    const QString nonce_23 = jv::b64url(k_wrap_nonce.left(23));
    // The 24-byte nonce already encodes with no padding, so an appended '=' is rejected as
    // non-canonical.
    const QString nonce_padded = jv::b64url(k_wrap_nonce) + QStringLiteral("=");
    // Rows go in check order: the key-type check comes before the algorithm, the tag length before
    // the nonce, the nonce length before the 32-byte ciphertext check, and decoding and lengths
    // before decryption.
    expect_defects({
        {"scope key on a root wrap, before the algorithm",
         changed([](Wrap& w) { w.algorithm = QStringLiteral("direct-content-key"); }), Key::Scope,
         ErrorCategory::AuthenticationFailed, k_auth},
        {"algorithm direct-content-key", changed([](Wrap& w) { w.algorithm = QStringLiteral("direct-content-key"); }),
         Key::Root, ErrorCategory::UnsupportedFormat, "Unsupported file-key wrap."},
        {"version 2", changed([](Wrap& w) { w.version = 2; }), Key::Root, ErrorCategory::UnsupportedFormat,
         "Unsupported file-key wrap."},
        {"recipient version 1", changed([](Wrap& w) { w.recipient_key_version = 1; }), Key::Root,
         ErrorCategory::UnsupportedFormat, "Unsupported file-key wrap."},
        {"15-byte tag, before the nonce", changed([nonce_23](Wrap& w) {
             // Leaves a 15-byte tag, paired with a bad nonce to show the tag length is checked
             // first.
             w.tag.chop(1);
             w.nonce = nonce_23;
         }),
         Key::Root, ErrorCategory::UnsupportedFormat, "Unsupported file-key wrap."},
        {"23-byte nonce, before the 48-byte check", changed([nonce_23](Wrap& w) {
             w.nonce = nonce_23;
             // A bad ciphertext length as well shows the nonce error is reported first.
             w.ciphertext.chop(1);
         }),
         Key::Root, ErrorCategory::PackageStructureInvalid, "Base64url value has an invalid length."},
        {"padded nonce", changed([nonce_padded](Wrap& w) { w.nonce = nonce_padded; }), Key::Root,
         ErrorCategory::PackageStructureInvalid, "Base64url value is not canonical."},
        {"31-byte ciphertext", changed([](Wrap& w) { w.ciphertext.chop(1); }), Key::Root,
         ErrorCategory::PackageStructureInvalid, "Wrapped file key is invalid."},
        {"33-byte ciphertext", changed([](Wrap& w) { w.ciphertext.append('c'); }), Key::Root,
         ErrorCategory::PackageStructureInvalid, "Wrapped file key is invalid."},
        {"flipped tag", changed([](Wrap& w) { w.tag[0] = static_cast<char>(w.tag[0] ^ 1); }), Key::Root,
         ErrorCategory::AuthenticationFailed, k_auth},
        {"other nonce", changed([](Wrap& w) { w.nonce = jv::b64url(filled('n', 24)); }), Key::Root,
         ErrorCategory::AuthenticationFailed, k_auth},
        {"wrapped under other key bytes", [] { return keyed_wrap("root-key", keys().scope); }, Key::Root,
         ErrorCategory::AuthenticationFailed, k_auth},
    });
}

TEST(ResolveFileKey, IntakeWrapDefectsInOrder) {
    const auto changed = [](const std::function<void(Wrap&)>& change) {
        return [change] {
            Wrap w = intake_wrap();
            change(w);
            return w;
        };
    };
    // Builds a change that turns the wrap into a Curve25519 sealed box with the given version.
    const auto curve = [](std::uint64_t version) {
        return [version](Wrap& w) {
            w.algorithm = QStringLiteral("Curve25519-SealedBox");
            w.version = version;
        };
    };
    // A Curve25519 version-2 wrap is refused before any key check, even with the direct key; at
    // version 3 it is only an authentication failure.
    expect_defects({
        {"Curve25519 version 2, before any key check", changed(curve(2)), Key::Direct, ErrorCategory::UnsupportedFormat,
         "Curve25519 Vault Intake wraps are inventory-gated."},
        {"Curve25519 version 3", changed(curve(3)), Key::IntakeSeed, ErrorCategory::AuthenticationFailed, k_auth},
        {"unknown algorithm", changed([](Wrap& w) { w.algorithm = QStringLiteral("ML-KEM-1024+XChaCha20-Poly1305"); }),
         Key::IntakeSeed, ErrorCategory::AuthenticationFailed, k_auth},
        {"version 2", changed([](Wrap& w) { w.version = 2; }), Key::IntakeSeed, ErrorCategory::AuthenticationFailed,
         k_auth},
        {"nonce", changed([](Wrap& w) { w.nonce = jv::b64url(k_wrap_nonce); }), Key::IntakeSeed,
         ErrorCategory::AuthenticationFailed, k_auth},
        {"wrap for recipient version 2, key of version 1", changed([](Wrap& w) { w.recipient_key_version = 2; }),
         Key::IntakeSeed, ErrorCategory::AuthenticationFailed, k_auth},
        {"public key only, before the length check", changed([](Wrap& w) { w.ciphertext.chop(1); }),
         Key::IntakePublicOnly, ErrorCategory::AuthenticationFailed, k_auth},
        {"root key, before the length check", changed([](Wrap& w) { w.ciphertext.chop(1); }), Key::Root,
         ErrorCategory::AuthenticationFailed, k_auth},
        {"1159 bytes", changed([](Wrap& w) { w.ciphertext.chop(1); }), Key::IntakeSeed,
         ErrorCategory::PackageStructureInvalid, "Vault Intake file key wrap is invalid."},
        {"1161 bytes", changed([](Wrap& w) { w.tag.append('t'); }), Key::IntakePrivate,
         ErrorCategory::PackageStructureInvalid, "Vault Intake file key wrap is invalid."},
        {"flipped KEM ciphertext", changed([](Wrap& w) { w.ciphertext[10] = static_cast<char>(w.ciphertext[10] ^ 1); }),
         Key::IntakeSeed, ErrorCategory::AuthenticationFailed, k_auth},
        {"flipped tag", changed([](Wrap& w) { w.tag[15] = static_cast<char>(w.tag[15] ^ 1); }), Key::IntakePrivate,
         ErrorCategory::AuthenticationFailed, k_auth},
    });
    // Sealed to another key pair: the matching recipient version does not help.
    jv::KeyFile other;
    fill(other, Key::IntakeSeed);
    // Flipping bytes 0 and 63 of the 64-byte seed derives a different key pair whose recipient
    // version still matches the wrap.
    other.intake_private_key[0] = static_cast<char>(other.intake_private_key[0] ^ 1);
    other.intake_private_key[63] = static_cast<char>(other.intake_private_key[63] ^ 1);
    const Wrap wrap = intake_wrap();
    // Decapsulation with the wrong key yields a different shared secret, so the seal fails its tag
    // with the same authentication message.
    EXPECT_TRUE(fails_with(run([&] { return jv::resolve_file_key(wrap.manifest(), wrap.fixed(), other); }),
                           ErrorCategory::AuthenticationFailed, k_auth));
}

TEST(ResolveFileKey, UnknownKeySourceIsUnsupportedWhateverTheKey) {
    // Near misses in name, spelling or case are all unknown sources.
    for (const char* source : {"root", "", "vault-intake-v2", "Root-Key"}) {
        Wrap wrap = root();
        wrap.key_source = QString::fromLatin1(source);
        // The source is rejected as unsupported before any key kind is considered.
        for (const Key key : k_all_keys) {
            EXPECT_TRUE(fails_with(resolve(wrap, key), ErrorCategory::UnsupportedFormat, "Unsupported file-key wrap."))
                << '"' << source << "\", " << key_name(key);
        }
    }
}

} // namespace
