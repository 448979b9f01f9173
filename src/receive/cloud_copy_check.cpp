/*
 * Names a copy's provider for display and decides, from path text alone, whether its parts lie in
 * the expected folder.
 */
#include "cloud_copy_check.h"

#include "cloud/cloud_back_end.h"

#include <QFileInfo>

QString CloudCopyCheck::providerName(const QString& v)
{
    if (const auto p = cloudProviderFromRawValue(v))
        return name(*p);
    return QStringLiteral("the cloud");
}

bool CloudCopyCheck::besideManifest(const CloudInfo& info, const std::vector<QStringList>& parts)
{
    if (!info.a.value_or(false))
        return true;
    if (const auto provider = info.provider(); provider && !CloudBackEnd::of(*provider).refsNamePlaces())
        return true;
    const QString folder = QFileInfo(info.m).path();
    // With a folder of a/b, a/b/p1 passes, a/c/p1 fails on its path, and a/b/.., whose path is
    // also a/b, fails on its ending.
    for (const QStringList& file : parts)
        for (const QString& ref : file)
            if (ref.isEmpty() || QFileInfo(ref).path() != folder || ref.contains(QLatin1String("/../"))
                || ref.endsWith(QLatin1String("/..")))
                return false;
    return true;
}
