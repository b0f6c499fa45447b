#include "vault_file_key.h"

#include "secret_cleanup.h"
#include "vault_crypto.h"
#include "vault_internal.h"

namespace jf::verification {

FileKeyWrap::FileKeyWrap(const Manifest& manifest, const QHash<QString, QByteArray>& fixed)
    : key_source(manifest.file_key_wrap.key_source),
      algorithm(manifest.file_key_wrap.algorithm),
      nonce(manifest.file_key_wrap.nonce),
      version(manifest.file_key_wrap.version),
      recipient_key_version(manifest.file_key_wrap.recipient_key_version),
      ciphertext(fixed.value(text_of(format::k_wrapped_key_ciphertext_entry))),
      tag(fixed.value(text_of(format::k_wrapped_key_tag_entry))) {}

QByteArray resolve_file_key(const Manifest& manifest, const QHash<QString, QByteArray>& fixed, const KeyFile& key) {
    const FileKeyWrap wrap(manifest, fixed);

    // The key type is tested before any structure of the wrap, so a key that
    // does not belong to the package learns nothing about the package.
    if (wrap.key_source == latin1(format::k_direct_content_key) &&
        wrap.algorithm == latin1(format::k_direct_content_key)) {
        if (key.type != KeyType::DirectContentKey) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        if (wrap.version != format::k_direct_wrap_version || wrap.recipient_key_version != 0 || !wrap.nonce.isEmpty() ||
            !wrap.ciphertext.isEmpty() || !wrap.tag.isEmpty()) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        return QByteArray(reinterpret_cast<const char*>(key.key.data()), static_cast<qsizetype>(key.key.size()));
    }

    KeyType wrapping_type = KeyType::DirectContentKey;
    bool wrapped_by_key = true;
    if (wrap.key_source == latin1(format::k_root_key_source)) {
        wrapping_type = KeyType::RootKey;
    } else if (wrap.key_source == latin1(format::k_scope_key_source)) {
        wrapping_type = KeyType::ScopeKey;
    } else if (wrap.key_source == latin1(format::k_public_share_key_source)) {
        wrapping_type = KeyType::PublicShareKey;
    } else {
        wrapped_by_key = false;
    }
    if (wrapped_by_key) {
        if (key.type != wrapping_type) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        if (wrap.algorithm != latin1(format::k_xchacha_wrap_algorithm) || wrap.version != format::k_xchacha_wrap_version ||
            wrap.recipient_key_version != 0 || wrap.tag.size() != format::k_aead_tag_bytes) {
            fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported file-key wrap."));
        }
        const QByteArray nonce = b64url_decode(wrap.nonce, true, format::k_xchacha_nonce_bytes);
        const QByteArray joined = wrap.ciphertext + wrap.tag;
        if (joined.size() != format::k_file_key_bytes + format::k_aead_tag_bytes) {
            fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Wrapped file key is invalid."));
        }
        QByteArray wrapping_key(reinterpret_cast<const char*>(key.key.data()), static_cast<qsizetype>(key.key.size()));
        ScopedByteArrayCleanse wrapping_key_guard(wrapping_key);
        return xchacha_unwrap(wrapping_key, nonce, joined);
    }

    if (wrap.key_source == latin1(format::k_vault_intake_source)) {
        if (wrap.algorithm == latin1(format::k_sealed_box_wrap_algorithm) && wrap.version == format::k_sealed_box_wrap_version) {
            fail(ErrorCategory::UnsupportedFormat,
                 QStringLiteral("Curve25519 Vault Intake wraps are inventory-gated."));
        }
        if (wrap.algorithm != latin1(format::k_intake_wrap_algorithm)) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        if (wrap.version != format::k_intake_wrap_version || !wrap.nonce.isEmpty() || key.type != KeyType::VaultIntakeKey ||
            key.intake_private_key.isEmpty() || key.recipient_key_version != wrap.recipient_key_version) {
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
