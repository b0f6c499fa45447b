// The engine's operations that read a package without a key.

#include "vault_internal.h"

namespace jf::verification {

PackageInfo VaultVerification::inspect(const QString& package_path) {
    const Loaded loaded = load(package_path, QString());
    PackageInfo result = info(loaded.manifest);
    result.package_sha256 = loaded.package_sha256;
    // Inspection has no key, so nothing is authenticated, whatever the format.
    result.structural_manifest_authenticated = false;
    return result;
}

} // namespace jf::verification
