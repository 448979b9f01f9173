#include "cloud_copy_check.h"

#include <QFileInfo>

bool CloudCopyCheck::knownProvider(const QString& v)
{
    return v == u"g" || v == u"d" || v == u"t";
}

QString CloudCopyCheck::providerName(const QString& v)
{
    if (const auto p = cloudProviderFromRawValue(v))
        return name(*p);
    return QStringLiteral("the cloud");
}

bool CloudCopyCheck::besideManifest(const CloudInfo& info, const std::vector<QStringList>& parts)
{
    if (!info.a.value_or(false) || info.v == u"g")
        return true;
    const QString folder = QFileInfo(info.m).path();
    for (const QStringList& file : parts)
        for (const QString& ref : file)
            if (ref.isEmpty() || QFileInfo(ref).path() != folder || ref.contains(QLatin1String("/../"))
                || ref.endsWith(QLatin1String("/..")))
                return false;
    return true;
}
