#pragma once

#include "platform/kestrove_error.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>

// The error of the account layer: the identity service's own message as it
// sent it ("EMAIL_EXISTS", "WEAK_PASSWORD : …") or one of the account's fixed
// sentences. Account::friendly turns it into what the views show.
class AccountError : public KestroveError {
public:
    using KestroveError::KestroveError;
};

// Where the identity calls go. Built-in defaults, each replaced by an
// environment variable (KESTROVE_IDENTITY_URL, KESTROVE_TOKEN_URL,
// KESTROVE_API_KEY) so tests and trial runs can use kestrove-linkd.
namespace Identity {

QString identityAddress();
QString tokenAddress();
QString apiKey();

// The token-refresh exchange: gives the reply object (empty when it is not
// JSON), whatever its status; throws Cloud::NetworkError when no answer came.
QCoro::Task<QJsonObject> refresh(QString refreshToken);

} // namespace Identity
