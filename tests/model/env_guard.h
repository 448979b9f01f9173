/*
 * Changes environment variables for the length of a test: set() and unset() record the old value
 * first, and the destructor replays the records.
 */
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QtGlobal>

// Sets environment variables for one test and puts the old values back after.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard()
    {
        // Going backwards matters when one name was changed twice: its oldest record is applied
        // last and wins.
        for (auto it = saved_.crbegin(); it != saved_.crend(); ++it) {
            if (it->second.isNull())
                qunsetenv(it->first.constData());
            else
                qputenv(it->first.constData(), it->second);
        }
    }

    void set(const char* name, const QByteArray& value)
    {
        remember(name);
        qputenv(name, value);
    }
    void unset(const char* name)
    {
        remember(name);
        qunsetenv(name);
    }

private:
    void remember(const char* name)
    {
        // A null array marks a variable that was not set, which the destructor unsets again.
        saved_.append({ QByteArray(name), qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray() });
    }

    QList<QPair<QByteArray, QByteArray>> saved_;
};
