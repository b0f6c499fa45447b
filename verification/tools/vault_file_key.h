#pragma once

// Private to the engine: reading a package's file-key wrap, and recovering the
// file key from it.

#include "vault_verification.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace jf::verification {

// The manifest's `file_key_wrap` with the fixed entries
// "wrapped-file-key/ciphertext.bin" and "wrapped-file-key/tag.bin": what file-key
// resolution and the export shape check both read. The two integers are read
// only when asked, so a test that decides first stays the one that speaks.
class FileKeyWrap {
public:
    FileKeyWrap(const QJsonObject& manifest, const QHash<QString, QByteArray>& fixed);

    QString key_source;
    QString algorithm;
    QString nonce;
    QByteArray ciphertext;
    QByteArray tag;

    std::int64_t version() const;
    std::int64_t recipient_key_version() const;

private:
    QJsonObject wrap_;
};

// The 32-byte file key of a package from its file-key wrap and the user's key
// file. The caller wipes the result. A key that does not fit the package says
// only "Authentication failed.".
QByteArray resolve_file_key(const QJsonObject& manifest, const QHash<QString, QByteArray>& fixed, const KeyFile& key);

} // namespace jf::verification
