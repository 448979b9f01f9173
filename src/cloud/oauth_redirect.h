#pragma once

#include <QByteArrayView>
#include <QString>
#include <optional>

// What a sign-in's loopback listener takes from one request: the items of
// the request target's query that matter. Any bytes are accepted; a request
// that is not HTTP at all simply carries nothing.
struct OAuthRedirect {
    // The value of the first "code" item, when that item has one.
    std::optional<QString> code;
    // Some item is named "error" (the user refused, or the provider failed).
    bool error = false;
    // The value of the first "state" item.
    std::optional<QString> state;

    // The request line is the text before the first CR LF; its second
    // space-separated piece is the target.
    static OAuthRedirect parse(QByteArrayView request);
    // Whether enough of a request has arrived to judge it: its first line
    // is complete.
    static bool lineComplete(QByteArrayView received);

    friend bool operator==(const OAuthRedirect&, const OAuthRedirect&) = default;
};
