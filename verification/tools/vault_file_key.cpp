#include "vault_file_key.h"

#include "secret_cleanup.h"
#include "vault_crypto.h"
#include "vault_internal.h"

namespace jf::verification {
namespace {

const QString k_ciphertext_entry = QStringLiteral("wrapped-file-key/ciphertext.bin");
const QString k_tag_entry = QStringLiteral("wrapped-file-key/tag.bin");

[[noreturn]] void authentication_failed() {
    fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
}

[[noreturn]] void unsupported_wrap() {
    fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported file-key wrap."));
}

QByteArray joined_wrap(const QHash<QString, QByteArray>& fixed) {
    return fixed.value(k_ciphertext_entry) + fixed.value(k_tag_entry);
}

} // namespace

QByteArray resolve_file_key(const QJsonObject& manifest, const QHash<QString, QByteArray>& fixed, const KeyFile& key) {
    const QJsonObject wrap = manifest.value(QStringLiteral("file_key_wrap")).toObject();
    const QString key_source = wrap.value(QStringLiteral("key_source")).toString();
    const QString algorithm = wrap.value(QStringLiteral("algorithm")).toString();
    const QString nonce_text = wrap.value(QStringLiteral("nonce")).toString();
    const auto version = [&wrap] { return integer(wrap, QStringLiteral("version")); };
    const auto recipient_key_version = [&wrap] { return integer(wrap, QStringLiteral("recipient_key_version")); };

    // The key type is tested before any structure of the wrap, so a key that
    // does not belong to the package learns nothing about the package.
    if (key_source == QLatin1String("direct-content-key") && algorithm == QLatin1String("direct-content-key")) {
        if (key.type != KeyType::DirectContentKey) {
            authentication_failed();
        }
        if (version() != 0 || recipient_key_version() != 0 || !nonce_text.isEmpty() ||
            !fixed.value(k_ciphertext_entry).isEmpty() || !fixed.value(k_tag_entry).isEmpty()) {
            authentication_failed();
        }
        return QByteArray(reinterpret_cast<const char*>(key.key.data()), static_cast<qsizetype>(key.key.size()));
    }

    KeyType wrapping_type = KeyType::DirectContentKey;
    bool wrapped_by_key = true;
    if (key_source == QLatin1String("root-key")) {
        wrapping_type = KeyType::RootKey;
    } else if (key_source == QLatin1String("scope-key")) {
        wrapping_type = KeyType::ScopeKey;
    } else if (key_source == QLatin1String("public-share-key")) {
        wrapping_type = KeyType::PublicShareKey;
    } else {
        wrapped_by_key = false;
    }
    if (wrapped_by_key) {
        if (key.type != wrapping_type) {
            authentication_failed();
        }
        if (algorithm != QLatin1String("XChaCha20-Poly1305-IETF") || version() != 1 || recipient_key_version() != 0 ||
            fixed.value(k_tag_entry).size() != 16) {
            unsupported_wrap();
        }
        const QByteArray nonce = b64url_decode(nonce_text, true, 24);
        const QByteArray joined = joined_wrap(fixed);
        if (joined.size() != 48) {
            fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Wrapped file key is invalid."));
        }
        QByteArray wrapping_key(reinterpret_cast<const char*>(key.key.data()), static_cast<qsizetype>(key.key.size()));
        ScopedByteArrayCleanse wrapping_key_guard(wrapping_key);
        return xchacha_unwrap(wrapping_key, nonce, joined);
    }

    if (key_source == QLatin1String("vault-intake")) {
        if (algorithm == QLatin1String("Curve25519-SealedBox") && version() == 2) {
            fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Curve25519 Vault Intake wraps are inventory-gated."));
        }
        if (algorithm != QLatin1String("ML-KEM-768+XChaCha20-Poly1305")) {
            authentication_failed();
        }
        if (version() != 3 || !nonce_text.isEmpty() || key.type != KeyType::VaultIntakeKey ||
            key.intake_private_key.isEmpty() ||
            key.recipient_key_version != static_cast<std::uint64_t>(recipient_key_version())) {
            authentication_failed();
        }
        const QByteArray joined = joined_wrap(fixed);
        if (joined.size() != k_intake_sealed_bytes) {
            fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Vault Intake file key wrap is invalid."));
        }
        return intake_unseal(key.intake_private_key, joined);
    }

    unsupported_wrap();
}

} // namespace jf::verification
