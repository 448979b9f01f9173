#pragma once

#include <QString>
#include <stdexcept>

// The error thrown across the program: one user-facing sentence.
class KestroveError : public std::runtime_error {
public:
    explicit KestroveError(const QString& message)
        : std::runtime_error(message.toStdString())
        , message_(message)
    {
    }

    const QString& message() const { return message_; }
    QString errorDescription() const { return message_; }

private:
    QString message_;
};
