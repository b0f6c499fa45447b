#pragma once

// Private to the engine: recovering a package's file key from its wrapped form.

#include "vault_verification.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

namespace jf::verification {

// The 32-byte file key of a package from the manifest's `file_key_wrap`, the
// fixed entries "wrapped-file-key/ciphertext.bin" and "wrapped-file-key/tag.bin"
// and the user's key file. The caller wipes the result. A key that does not
// fit the package says only "Authentication failed.".
QByteArray resolve_file_key(const QJsonObject& manifest, const QHash<QString, QByteArray>& fixed, const KeyFile& key);

} // namespace jf::verification
