#pragma once

// Verification reports and the fixed export verification result.

#include <QJsonObject>
#include <QString>

namespace jf::verification {

// The export verification result as a JSON object; each call returns a fresh
// copy, so a caller's edits never reach the next caller.
QJsonObject verified_export_details();
// The same as one line: the status, then "; name: value" for each check.
QString verified_export_details_text();

} // namespace jf::verification
