#pragma once

namespace platform {

// Sends Qt's network requests (the link service, the cloud providers, the
// update feed) through the proxy the user's environment or desktop names:
// https_proxy, http_proxy and no_proxy, upper or lower case, read by Qt
// through libproxy for each request. The large-body client (libcurl) reads
// the same variables by itself. Clients that must stay direct, the router's
// control, say so on their own manager. Called once, from main, after the
// application object is made.
void useSystemProxy();

} // namespace platform
