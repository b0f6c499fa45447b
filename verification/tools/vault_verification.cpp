// The whole-package operations: inspect without a key, verify, and decrypt to
// a file that appears only once every check has passed.

#include "vault_internal.h"

namespace jf::verification {

namespace {

// Verifies by format version; version 0 only with the opt-in, and any version
// but 0 and 1 is refused by format 1 verification itself.
PackageInfo verify_loaded(const Loaded& loaded, const KeyFile& key, const OutputDescriptor* output,
                          bool allow_legacy_v0) {
    if (loaded.manifest.format_version == format::k_legacy_v0_format_version) {
        if (!allow_legacy_v0) {
            fail(ErrorCategory::LegacyV0OptInRequired, QStringLiteral("Legacy V0 requires --allow-legacy-v0."));
        }
        return validate_v0_and_decrypt(loaded, key, output);
    }
    return validate_and_decrypt(loaded, key, output);
}

// Checked before the package is opened or read.
void refuse_export_key_for_verification(const KeyFile& key) {
    if (key.type == KeyType::VaultContentVerificationKey) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Export keys require verify-export or decrypt-export."));
    }
}

PackageInfo verify_package_loaded(const Loaded& loaded, const KeyFile& key, bool allow_legacy_v0) {
    PackageInfo result = verify_loaded(loaded, key, nullptr, allow_legacy_v0);
    result.package_sha256 = loaded.package_sha256;
    return result;
}

PackageInfo decrypt_without_replacement(const Loaded& loaded, const KeyFile& key, const OutputLocation& output,
                                        bool export_mode, bool allow_legacy_v0) {
    // The directory was opened once by the command: the checks, the hidden
    // file and its publication all see the same place.
    validate_output_target(output, false, QStringLiteral("Could not create private plaintext output."));
    if (!export_mode && !allow_legacy_v0 && loaded.manifest.format_version == format::k_legacy_v0_format_version) {
        fail(ErrorCategory::LegacyV0OptInRequired, QStringLiteral("Legacy V0 requires --allow-legacy-v0."));
    }
    Publication plaintext(
        output,
        {
            .prefix = ".jorvelfile-decrypt-",
            .replace = false,
            .create = {ErrorCategory::IoFailed, QStringLiteral("Could not create private plaintext output.")},
            .restrict = {ErrorCategory::IoFailed, QStringLiteral("Could not restrict plaintext output permissions.")},
            // Plaintext goes straight to the descriptor: no buffer to flush.
            .sync = {ErrorCategory::IoFailed, QStringLiteral("Could not synchronize plaintext output.")},
            .publish = {ErrorCategory::IoFailed,
                        QStringLiteral("Could not publish plaintext without replacing an existing file.")},
            .remove = PublicationFailure{ErrorCategory::CleanupFailed,
                                         QStringLiteral("Could not remove partial plaintext output.")},
        });
    PackageInfo result;
    plaintext.run([&](const OutputDescriptor& staged) {
        result = export_mode ? validate_export(loaded, key, &staged)
                             : verify_loaded(loaded, key, &staged, allow_legacy_v0);
    });
    result.package_sha256 = loaded.package_sha256;
    return result;
}

} // namespace

PackageInfo VaultVerification::inspect(const QString& package_path) {
    const Loaded loaded = load(package_path, QString());
    PackageInfo result = info(loaded.manifest);
    result.package_sha256 = loaded.package_sha256;
    // Inspection has no key, so nothing is authenticated, whatever the format.
    result.structural_manifest_authenticated = false;
    return result;
}

PackageInfo VaultVerification::verify_package(const QString& package_path, const KeyFile& key, bool allow_legacy_v0) {
    refuse_export_key_for_verification(key);
    return verify_package_loaded(load(package_path, QString()), key, allow_legacy_v0);
}

PackageInfo VaultVerification::verify_package(Descriptor& package, const KeyFile& key, bool allow_legacy_v0,
                                              QString& captured_package_sha256) {
    refuse_export_key_for_verification(key);
    return verify_package_loaded(load(package, QString(), captured_package_sha256), key, allow_legacy_v0);
}

PackageInfo VaultVerification::decrypt(const QString& package_path, const KeyFile& key, const QString& output_path,
                                       bool overwrite, bool allow_legacy_v0) {
    if (key.type == KeyType::VaultContentVerificationKey) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Export keys require decrypt-export."));
    }
    const QString create_message = overwrite ? QStringLiteral("Could not create plaintext output.")
                                             : QStringLiteral("Could not create private plaintext output.");
    // Checked before the package: an output that cannot be made is reported
    // without reading a byte of it. The directory is not held through the
    // load, which needs every descriptor it can get; it is opened again
    // below and then serves the checks, the creation and the publication.
    validate_output_target(OutputLocation(output_path), overwrite, create_message);
    const Loaded loaded = load(package_path, QString());
    const OutputLocation output(output_path);
    if (!overwrite) {
        return decrypt_without_replacement(loaded, key, output, false, allow_legacy_v0);
    }

    // Replacing: the plaintext grows in an owner-only save file beside the
    // target, which a rename replaces only after everything verified. The
    // load can take minutes: what appeared at the target meanwhile is judged
    // again, and a file the caller may not write is not replaced behind its
    // back.
    validate_output_target(output, true, create_message);
    Publication plaintext(
        output,
        {
            .prefix = ".jorvelfile-save-",
            .replace = true,
            .writable_target_only = true,
            .create = {ErrorCategory::IoFailed, create_message},
            .restrict = {ErrorCategory::IoFailed, QStringLiteral("Could not restrict plaintext output permissions.")},
            .sync = {ErrorCategory::CleanupFailed, QStringLiteral("Could not atomically commit plaintext output.")},
            .publish = {ErrorCategory::CleanupFailed, QStringLiteral("Could not atomically commit plaintext output.")},
            .remove = PublicationFailure{ErrorCategory::CleanupFailed,
                                         QStringLiteral("Could not remove partial plaintext output.")},
        });
    PackageInfo result;
    plaintext.run(
        [&](const OutputDescriptor& staged) { result = verify_loaded(loaded, key, &staged, allow_legacy_v0); });
    result.package_sha256 = loaded.package_sha256;
    return result;
}

PackageInfo VaultVerification::verify_export(const QString& package_path, const KeyFile& key) {
    require_export_key(key);
    // The key names one package: any other is refused before it is read.
    const Loaded loaded = load(package_path, key.export_package_sha256);
    return validate_export(loaded, key, nullptr);
}

PackageInfo VaultVerification::verify_export(Descriptor& package, const KeyFile& key,
                                             QString& captured_package_sha256) {
    require_export_key(key);
    const Loaded loaded = load(package, key.export_package_sha256, captured_package_sha256);
    return validate_export(loaded, key, nullptr);
}

PackageInfo VaultVerification::decrypt_export(const QString& package_path, const KeyFile& key,
                                              const QString& output_path) {
    require_export_key(key);
    // A directory that cannot take the output is reported before the
    // package is read; what stands at the name is judged after the pairing.
    if (!OutputLocation(output_path).directory_open()) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not create private plaintext output."));
    }
    const Loaded loaded = load(package_path, key.export_package_sha256);
    const OutputLocation output(output_path);
    return decrypt_without_replacement(loaded, key, output, true, false);
}

} // namespace jf::verification
