#pragma once

#include "model/cloud_info.h"

#include <QString>
#include <QStringList>
#include <vector>

// What a receiver checks of a sender's cloud copy before reading from it.
// Pure; any thread.
namespace CloudCopyCheck {

// The provider's name for a note; "the cloud" for one this build doesn't know.
QString providerName(const QString& v);
// A copy in this user's own storage is read with this user's token: every
// part must lie beside its manifest, so a manifest cannot steer the reads to
// other objects of the account. Drive ids carry no place; the owner checked
// the manifest's folder before taking the copy. Other copies pass.
bool besideManifest(const CloudInfo& info, const std::vector<QStringList>& parts);

} // namespace CloudCopyCheck
