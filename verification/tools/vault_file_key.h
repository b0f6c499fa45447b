#pragma once

// Private to the engine: reading a package's file-key wrap, and recovering the
// file key from it.

#include "vault_manifest.h"
#include "vault_verification.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>

namespace jf::verification {

// The manifest's `file_key_wrap` with the fixed entries
// "wrapped-file-key/ciphertext.bin" and "wrapped-file-key/tag.bin": what
// file-key resolution and the export shape check both read.
struct FileKeyWrap {
    FileKeyWrap(const Manifest& manifest, const QHash<QString, QByteArray>& fixed);

    QString key_source;
    QString algorithm;
    QString nonce;
    std::uint64_t version = 0;
    std::uint64_t recipient_key_version = 0;
    QByteArray ciphertext;
    QByteArray tag;
};

// The 32-byte file key of a package from its file-key wrap and the user's key
// file. The caller wipes the result. A key that does not fit the package says
// only "Authentication failed.".
QByteArray resolve_file_key(const Manifest& manifest, const QHash<QString, QByteArray>& fixed, const KeyFile& key);

} // namespace jf::verification
