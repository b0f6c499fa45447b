// Export verification: the shape of everything an export key cannot verify
// (nothing is unwrapped and the metadata envelope is never decrypted), the
// object pairing, then the format 1 content check under the export content
// key.

#include "secret_cleanup.h"
#include "vault_crypto.h"
#include "vault_file_key.h"
#include "vault_internal.h"
#include "vault_verify_checks.h"

namespace jf::verification {

// The checks run in a fixed order: format identity, chunk geometry, file-key wrap, UUIDs and
// metadata nonce, envelope values, metadata wrap, object pairing, and only then the content. A
// malformed package therefore fails on its structure before the key is ever compared.
PackageInfo validate_export(const Loaded& loaded, const KeyFile& key, const OutputDescriptor* output) {
    const Manifest& manifest = loaded.manifest;
    // All five identity values must equal the V1 constants; any mismatch is an unsupported format,
    // not a broken one.
    if (manifest.format_version != format::k_format_version || manifest.package_version != format::k_package_version ||
        manifest.format_id != latin1(format::k_format_id) || manifest.package_id != latin1(format::k_package_id) ||
        manifest.content_encryption_algorithm != latin1(format::k_content_encryption_algorithm)) {
        fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Export verification requires a supported V1 package."));
    }
    if (!supported_v1_verification_chunk_size(manifest.chunk_plaintext_size)) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Package chunk geometry is invalid."));
    }

    const Manifest::Metadata& metadata = manifest.metadata;
    // Only the wrap's parameters and entries are read; export verification never unwraps a file
    // key.
    const WrappedFileKey wrapped(manifest, loaded.fixed);
    const Manifest::FileKeyWrap& wrap = wrapped.parameters;
    const QString& metadata_source = metadata.key_source;

    // The algorithm picks the shape; every other member must then be that
    // shape's, tested in the order source, version, recipient key version,
    // nonce, and only then the entry sizes.
    const WrapSource source = wrap_source_of_algorithm(wrap.algorithm);
    // An unknown wrap algorithm is reported as unsupported before any of its parameters are
    // judged.
    if (source == WrapSource::Unknown) {
        fail(ErrorCategory::UnsupportedFormat, QStringLiteral("File-key wrap is unsupported."));
    }
    const format::FileKeyWrapShape& shape = *wrap_shape(source);
    // For example, a shape that names a recipient key version requires a non-zero one, and any
    // other shape requires 0. A shape without a nonce requires empty nonce text, while any other
    // shape requires text that decodes to exactly its nonce length.
    const bool wrap_valid =
        wrap_source(wrap.key_source) == source && wrap.version == shape.version &&
        (shape.names_recipient_key_version ? wrap.recipient_key_version != 0 : wrap.recipient_key_version == 0) &&
        (shape.nonce_bytes == 0 ? wrap.nonce.isEmpty()
                                : b64url_decode(wrap.nonce, true, shape.nonce_bytes).size() == shape.nonce_bytes);
    if (!wrap_valid || !entries_fit(shape, wrapped)) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("File-key wrap parameters are invalid."));
    }

    (void)checked_parent_uuid(manifest.object_uuid, metadata);
    (void)b64url_decode(metadata.nonce, true, format::k_aes_gcm_nonce_bytes);

    if (!known_aad_algorithm(metadata) || !envelope_values_valid(metadata)) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Metadata envelope parameters are invalid."));
    }

    const QString& wrapped_key = metadata.wrapped_key;
    bool metadata_wrap_valid = false;
    // An intake envelope needs wrap algorithm 3, a recipient key version and a sealed key of the
    // exact sealed length. The sealed key is never opened, since an export key holds no private
    // key.
    if (metadata_source == latin1(format::k_vault_intake_source)) {
        metadata_wrap_valid = metadata.wrap_algorithm == format::k_intake_metadata_wrap_algorithm &&
                              metadata.recipient_key_version != 0 &&
                              b64url_decode(wrapped_key, true, format::k_intake_sealed_bytes).size() ==
                                  format::k_intake_sealed_bytes;
    } else {
        // A direct-content-key envelope pairs only with the direct wrap algorithm, and a
        // root-or-scope envelope only with a wrapping-key wrap. Neither seals anything, so
        // algorithm, version and wrapped key must all be empty or 0.
        const bool source_fits = (metadata_source == latin1(format::k_direct_content_key) &&
                                  wrap.algorithm == latin1(format::k_direct_content_key)) ||
                                 (metadata_source == latin1(format::k_root_or_scope_key_source) &&
                                  wrap_source(wrap.key_source) == WrapSource::WrappingKey);
        metadata_wrap_valid = source_fits && metadata.wrap_algorithm == 0 && metadata.recipient_key_version == 0 &&
                              wrapped_key.isEmpty();
    }
    if (!metadata_wrap_valid) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Metadata key-wrap parameters are invalid."));
    }

    // The pairing is compared only after the structure has passed, and a mismatch counts as failed
    // authentication.
    if (manifest.object_uuid != key.export_object_uuid) {
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Package/key pairing failed."));
    }

    // Decoded straight from the key's bytes: no text copy of the content key
    // is left behind unwiped.
    QByteArray file_key = key_b64url_decode(key.export_content_key_b64url, true, format::k_file_key_bytes);
    // Wipes the decoded content key on return and when validate_v1_content fails.
    ScopedByteArrayCleanse key_cleanup(file_key);
    PackageInfo result = validate_v1_content(loaded, file_key, output);
    // Marked content-only because the metadata, the wrapped key and the object version were
    // checked for shape only, never opened.
    result.content_only = true;
    // The object version comes from the key file, since nothing in the package has been proved to
    // carry it.
    result.observed_object_version = key.export_observed_object_version;
    return result;
}

} // namespace jf::verification
