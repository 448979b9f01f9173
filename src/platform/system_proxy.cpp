/*
 * Switches Qt's application-wide proxy lookup to the system's proxy configuration.
 */
#include "system_proxy.h"

#include <QNetworkProxyFactory>

void platform::useSystemProxy()
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}
