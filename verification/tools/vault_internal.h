#pragma once

// Private to the engine: what its source files share.

#include "verification_error_categories.h"

#include <QString>

namespace jf::verification {

// The engine's one raising function: every engine failure is a fixed English
// sentence with its category.
[[noreturn]] inline void fail(ErrorCategory category, const QString& message) {
    throw VerificationError(category, message.toStdString());
}

} // namespace jf::verification
