// Operations not yet part of this build. Each definition is removed here when
// its operation is built in its own unit.

#include "vault_internal.h"

namespace jf::verification {

namespace {

[[noreturn]] void not_available() {
    fail(ErrorCategory::IoFailed, QStringLiteral("This command is not available in this build."));
}

} // namespace

PackageInfo VaultVerification::encrypt(const EncryptRequest&, const KeyFile&) { not_available(); }

PackageInfo VaultVerification::assemble_capture(const CaptureAssemblyRequest&) { not_available(); }

} // namespace jf::verification
