#include "vault_file_key.h"

#include "secret_cleanup.h"
#include "vault_crypto.h"
#include "vault_internal.h"

namespace jf::verification {

FileKeyWrap::FileKeyWrap(const QJsonObject& manifest, const QHash<QString, QByteArray>& fixed)
    : wrap_(manifest.value(QStringLiteral("file_key_wrap")).toObject()) {
    key_source = wrap_.value(QStringLiteral("key_source")).toString();
    algorithm = wrap_.value(QStringLiteral("algorithm")).toString();
    nonce = wrap_.value(QStringLiteral("nonce")).toString();
    ciphertext = fixed.value(QStringLiteral("wrapped-file-key/ciphertext.bin"));
    tag = fixed.value(QStringLiteral("wrapped-file-key/tag.bin"));
}

std::int64_t FileKeyWrap::version() const { return integer(wrap_, QStringLiteral("version")); }

std::int64_t FileKeyWrap::recipient_key_version() const {
    return integer(wrap_, QStringLiteral("recipient_key_version"));
}

QByteArray resolve_file_key(const QJsonObject& manifest, const QHash<QString, QByteArray>& fixed, const KeyFile& key) {
    const FileKeyWrap wrap(manifest, fixed);

    // The key type is tested before any structure of the wrap, so a key that
    // does not belong to the package learns nothing about the package.
    if (wrap.key_source == QLatin1String("direct-content-key") &&
        wrap.algorithm == QLatin1String("direct-content-key")) {
        if (key.type != KeyType::DirectContentKey) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        if (wrap.version() != 0 || wrap.recipient_key_version() != 0 || !wrap.nonce.isEmpty() ||
            !wrap.ciphertext.isEmpty() || !wrap.tag.isEmpty()) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        return QByteArray(reinterpret_cast<const char*>(key.key.data()), static_cast<qsizetype>(key.key.size()));
    }

    KeyType wrapping_type = KeyType::DirectContentKey;
    bool wrapped_by_key = true;
    if (wrap.key_source == QLatin1String("root-key")) {
        wrapping_type = KeyType::RootKey;
    } else if (wrap.key_source == QLatin1String("scope-key")) {
        wrapping_type = KeyType::ScopeKey;
    } else if (wrap.key_source == QLatin1String("public-share-key")) {
        wrapping_type = KeyType::PublicShareKey;
    } else {
        wrapped_by_key = false;
    }
    if (wrapped_by_key) {
        if (key.type != wrapping_type) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        if (wrap.algorithm != QLatin1String("XChaCha20-Poly1305-IETF") || wrap.version() != 1 ||
            wrap.recipient_key_version() != 0 || wrap.tag.size() != 16) {
            fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported file-key wrap."));
        }
        const QByteArray nonce = b64url_decode(wrap.nonce, true, 24);
        const QByteArray joined = wrap.ciphertext + wrap.tag;
        if (joined.size() != 48) {
            fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Wrapped file key is invalid."));
        }
        QByteArray wrapping_key(reinterpret_cast<const char*>(key.key.data()), static_cast<qsizetype>(key.key.size()));
        ScopedByteArrayCleanse wrapping_key_guard(wrapping_key);
        return xchacha_unwrap(wrapping_key, nonce, joined);
    }

    if (wrap.key_source == QLatin1String("vault-intake")) {
        if (wrap.algorithm == QLatin1String("Curve25519-SealedBox") && wrap.version() == 2) {
            fail(ErrorCategory::UnsupportedFormat,
                 QStringLiteral("Curve25519 Vault Intake wraps are inventory-gated."));
        }
        if (wrap.algorithm != QLatin1String("ML-KEM-768+XChaCha20-Poly1305")) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        if (wrap.version() != 3 || !wrap.nonce.isEmpty() || key.type != KeyType::VaultIntakeKey ||
            key.intake_private_key.isEmpty() ||
            key.recipient_key_version != static_cast<std::uint64_t>(wrap.recipient_key_version())) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        const QByteArray joined = wrap.ciphertext + wrap.tag;
        if (joined.size() != format::k_intake_sealed_bytes) {
            fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Vault Intake file key wrap is invalid."));
        }
        return intake_unseal(key.intake_private_key, joined);
    }

    fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported file-key wrap."));
}

} // namespace jf::verification
