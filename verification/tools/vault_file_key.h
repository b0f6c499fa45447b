#pragma once

// Private to the engine: reading a package's file-key wrap, and recovering the
// file key from it.

#include "vault_format_v1_constants.h"
#include "vault_manifest.h"
#include "vault_verification.h"

#include <QByteArray>
#include <QHash>
#include <QString>

namespace jf::verification {

// The manifest's `file_key_wrap` with the fixed entries
// "wrapped-file-key/ciphertext.bin" and "wrapped-file-key/tag.bin": what
// file-key resolution and the export shape check both read.
struct WrappedFileKey {
    WrappedFileKey(const Manifest& manifest, const QHash<QString, QByteArray>& fixed);

    Manifest::FileKeyWrap parameters;
    QByteArray ciphertext;
    QByteArray tag;
};

// Who unwraps a file key, by `file_key_wrap`.`key_source`: the direct content
// key itself, a root, scope or public share key, or a Vault Intake private key.
enum class WrapSource { Direct, WrappingKey, VaultIntake, Unknown };
WrapSource wrap_source(const QString& key_source);
// The source whose shape `algorithm` names; Unknown for any other algorithm.
WrapSource wrap_source_of_algorithm(const QString& algorithm);
// The one shape each known source wraps in; null for Unknown. These are the
// only rules of a wrap: resolution and the export shape check both judge by
// them, each with its own order and messages.
const jorvel::vault::format_v1::FileKeyWrapShape* wrap_shape(WrapSource source);

// The two wrapped-file-key entries have exactly the sizes of the shape.
bool entries_fit(const jorvel::vault::format_v1::FileKeyWrapShape& shape, const WrappedFileKey& wrapped);

// The 32-byte file key of a package from its file-key wrap and the user's key
// file. The caller wipes the result. A key that does not fit the package says
// only "Authentication failed.".
QByteArray resolve_file_key(const Manifest& manifest, const QHash<QString, QByteArray>& fixed, const KeyFile& key);

} // namespace jf::verification
