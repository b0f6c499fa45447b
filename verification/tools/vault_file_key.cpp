/*
 * Recovers a package's file key from three inputs: the manifest's file-key wrap, the two fixed
 * wrapped-key entries and the user's key file. wrap_source sorts a wrap by its key source, and
 * wrap_shape gives the fixed shape for each known source. resolve_file_key then takes one of three
 * branches. A direct content key is returned as it is. A root, scope or public share key unwraps
 * the key with xchacha_unwrap. A Vault Intake private key unseals it. Each branch tests the key's
 * type before it checks the wrap's structure, and every failure throws through fail.
 */
#include "vault_file_key.h"

#include "secret_cleanup.h"
#include "vault_crypto.h"
#include "vault_internal.h"

namespace jf::verification {

namespace {

// Neither of these wraps has a nonce of its own in the manifest.
static_assert(format::k_direct_file_key_wrap.nonce_bytes == 0 && format::k_intake_file_key_wrap.nonce_bytes == 0);

// This is reached only after wrap_source has found one of the three wrapping-key sources, so any
// source that is neither root nor scope is taken to be the public share key.
KeyType wrapping_key_type(const QString& key_source) {
    if (key_source == latin1(format::k_root_key_source)) {
        return KeyType::RootKey;
    }
    if (key_source == latin1(format::k_scope_key_source)) {
        return KeyType::ScopeKey;
    }
    return KeyType::PublicShareKey;
}

} // namespace

// QHash::value gives an empty array for a missing entry, so a missing entry fails a later size
// check rather than failing here.
WrappedFileKey::WrappedFileKey(const Manifest& manifest, const QHash<QString, QByteArray>& fixed)
    : parameters(manifest.file_key_wrap), ciphertext(fixed.value(text_of(format::k_wrapped_key_ciphertext_entry))),
      tag(fixed.value(text_of(format::k_wrapped_key_tag_entry))) {}

WrapSource wrap_source(const QString& key_source) {
    if (key_source == latin1(format::k_direct_content_key)) {
        return WrapSource::Direct;
    }
    if (key_source == latin1(format::k_root_key_source) || key_source == latin1(format::k_scope_key_source) ||
        key_source == latin1(format::k_public_share_key_source)) {
        return WrapSource::WrappingKey;
    }
    if (key_source == latin1(format::k_vault_intake_source)) {
        return WrapSource::VaultIntake;
    }
    return WrapSource::Unknown;
}

WrapSource wrap_source_of_algorithm(const QString& algorithm) {
    // Unknown is left out because wrap_shape returns null for it.
    for (const WrapSource source : {WrapSource::Direct, WrapSource::WrappingKey, WrapSource::VaultIntake}) {
        if (algorithm == latin1(wrap_shape(source)->algorithm)) {
            return source;
        }
    }
    return WrapSource::Unknown;
}

const format::FileKeyWrapShape* wrap_shape(WrapSource source) {
    switch (source) {
    case WrapSource::Direct: return &format::k_direct_file_key_wrap;
    case WrapSource::WrappingKey: return &format::k_xchacha_file_key_wrap;
    case WrapSource::VaultIntake: return &format::k_intake_file_key_wrap;
    case WrapSource::Unknown: break;
    }
    return nullptr;
}

bool entries_fit(const format::FileKeyWrapShape& shape, const WrappedFileKey& wrapped) {
    return wrapped.ciphertext.size() == shape.ciphertext_bytes && wrapped.tag.size() == shape.tag_bytes;
}

QByteArray resolve_file_key(const Manifest& manifest, const QHash<QString, QByteArray>& fixed, const KeyFile& key) {
    const WrappedFileKey wrapped(manifest, fixed);
    const Manifest::FileKeyWrap& wrap = wrapped.parameters;
    const WrapSource source = wrap_source(wrap.key_source);

    // The key type is tested before any structure of the wrap, so a key that
    // does not belong to the package learns nothing about the package.
    if (source == WrapSource::Direct && wrap.algorithm == latin1(format::k_direct_content_key)) {
        // Both key_source and algorithm must name the direct content key. A direct source with any
        // other algorithm skips every branch and reaches the unsupported-format failure at the
        // end.
        const format::FileKeyWrapShape& shape = *wrap_shape(source);
        if (key.type != KeyType::DirectContentKey) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        if (wrap.version != shape.version || wrap.recipient_key_version != 0 || !wrap.nonce.isEmpty() ||
            !entries_fit(shape, wrapped)) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        // The file key is the key file's own key bytes, copied into a new array that the caller
        // must wipe.
        return QByteArray(reinterpret_cast<const char*>(key.key.data()), static_cast<qsizetype>(key.key.size()));
    }

    if (source == WrapSource::WrappingKey) {
        const format::FileKeyWrapShape& shape = *wrap_shape(source);
        if (key.type != wrapping_key_type(wrap.key_source)) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        // Once the key's type matches, any departure from the shape is reported as an unsupported
        // format and not as an authentication failure.
        if (wrap.algorithm != latin1(shape.algorithm) || wrap.version != shape.version ||
            wrap.recipient_key_version != 0 || wrapped.tag.size() != shape.tag_bytes) {
            fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported file-key wrap."));
        }
        // With exact_length set, a nonce that is not canonical or is not shape.nonce_bytes long
        // fails as PackageStructureInvalid.
        const QByteArray nonce = b64url_decode(wrap.nonce, true, shape.nonce_bytes);
        // xchacha_unwrap takes ciphertext and tag as one buffer. The tag size was checked above,
        // so this total also fixes the ciphertext size.
        const QByteArray joined = wrapped.ciphertext + wrapped.tag;
        if (joined.size() != shape.ciphertext_bytes + shape.tag_bytes) {
            fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Wrapped file key is invalid."));
        }
        QByteArray wrapping_key(reinterpret_cast<const char*>(key.key.data()), static_cast<qsizetype>(key.key.size()));
        // The guard wipes this copy when it goes out of scope, which also happens when
        // xchacha_unwrap throws.
        ScopedByteArrayCleanse wrapping_key_guard(wrapping_key);
        return xchacha_unwrap(wrapping_key, nonce, joined);
    }

    if (source == WrapSource::VaultIntake) {
        const format::FileKeyWrapShape& shape = *wrap_shape(source);
        // The sealed-box algorithm at its version gets its own message, ahead of the general
        // checks that follow.
        if (wrap.algorithm == latin1(format::k_sealed_box_wrap_algorithm) &&
            wrap.version == format::k_sealed_box_wrap_version) {
            fail(ErrorCategory::UnsupportedFormat,
                 QStringLiteral("Curve25519 Vault Intake wraps are inventory-gated."));
        }
        if (wrap.algorithm != latin1(shape.algorithm)) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        // The key file's recipient_key_version must equal the wrap's, so a key from another
        // version of the recipient fails here.
        if (wrap.version != shape.version || !wrap.nonce.isEmpty() || key.type != KeyType::VaultIntakeKey ||
            key.intake_private_key.isEmpty() || key.recipient_key_version != wrap.recipient_key_version) {
            fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Authentication failed."));
        }
        // Judged together, as the seal is one piece: only its total is fixed.
        const QByteArray joined = wrapped.ciphertext + wrapped.tag;
        if (joined.size() != shape.ciphertext_bytes + shape.tag_bytes) {
            fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Vault Intake file key wrap is invalid."));
        }
        return intake_unseal(key.intake_private_key, joined);
    }

    // Unknown sources, and direct sources whose algorithm does not match, all end here.
    fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Unsupported file-key wrap."));
}

} // namespace jf::verification
