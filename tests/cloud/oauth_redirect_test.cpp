/*
 * Runs the redirect parser over a table of raw HTTP requests and compares the code, the error flag
 * and the state one by one. The parser takes bytes that may be cut short or may not be HTTP at
 * all, and a request without usable items gives an empty result. Whether the request line has
 * fully arrived is a separate question, checked at the end.
 */
#include "cloud/oauth_redirect.h"

#include <gtest/gtest.h>

TEST(OAuthRedirect, TakesCodeErrorAndStateFromTheRequestLineOnly)
{
    struct Case {
        const char* name;
        QByteArray request;
        OAuthRedirect parsed;
    };
    // Values are percent-decoded, so 4%2F0Ab becomes 4/0Ab. The first item of a name decides even
    // when it is empty: code=&code=late gives no code.
    const std::vector<Case> cases {
        { "a redirect", "GET /?code=4%2F0Ab&scope=email&state=s1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            { QStringLiteral("4/0Ab"), false, QStringLiteral("s1") } },
        { "on the dropbox path", "GET /dropbox?state=s1&code=abc HTTP/1.1\r\n\r\n",
            { QStringLiteral("abc"), false, QStringLiteral("s1") } },
        { "refused", "GET /?error=access_denied&state=s1 HTTP/1.1\r\n\r\n",
            { std::nullopt, true, QStringLiteral("s1") } },
        { "an icon", "GET /favicon.ico HTTP/1.1\r\n\r\n", {} },
        { "an empty code, later one ignored", "GET /?code=&code=late HTTP/1.1\r\n\r\n", {} },
        { "first state counts", "GET /?state=a&state=b&code=c HTTP/1.1\r\n\r\n",
            { QStringLiteral("c"), false, QStringLiteral("a") } },
        { "items after the line are not read", "GET / HTTP/1.1\r\nX: /?code=sneaky\r\n\r\n", {} },
        { "extra spaces", "GET    /?code=x   HTTP/1.1\r\n", { QStringLiteral("x"), false, std::nullopt } },
        { "no target", "GET\r\n\r\n", {} },
        { "no line end yet", "GET /?code=x&state=y", { QStringLiteral("x"), false, QStringLiteral("y") } },
        { "not UTF-8", "GET /?code=\xff\xfe&state=s HTTP/1.1\r\n",
            { QStringLiteral("\ufffd\ufffd"), false, QStringLiteral("s") } },
        { "nothing", "", {} },
        { "binary", QByteArray("\x00\x01\x02 \x03", 5), {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OAuthRedirect got = OAuthRedirect::parse(c.request);
        EXPECT_EQ(got.code, c.parsed.code);
        EXPECT_EQ(got.error, c.parsed.error);
        EXPECT_EQ(got.state, c.parsed.state);
    }
    // A carriage return alone does not complete the line. parse() does not check this itself: it
    // reads a code from a line without an end.
    EXPECT_FALSE(OAuthRedirect::lineComplete("GET /?code=x HTTP/1.1\r"));
    EXPECT_TRUE(OAuthRedirect::lineComplete("GET /?code=x HTTP/1.1\r\n"));
}
