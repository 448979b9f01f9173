#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The push sheet's own state and what it decides, apart from drawing it: the
// addresses a push goes to, the titles of its buttons, and its four states.
// Starts afresh for each presentation. Main thread.
class PushRules {
public:
    enum class State { choosing, pushing, failed, done };

    // Ticked in the picker, in ticking order.
    QStringList chosen;
    // The free-text field.
    QString typed;
    bool working = false;
    std::optional<QString> problem;
    bool done = false;

    State state() const;

    // The well-formed addresses of `typed`, split at ",", ";", spaces and
    // line feeds, as typed.
    QStringList extra() const;
    // The addresses a push goes to: `chosen`, then `extra`, each trimmed of
    // blanks and line ends and taken once ignoring case, first form kept.
    QStringList all() const;

    bool canPush() const { return !working && !all().isEmpty(); }
    // "Push", "Push to 1 person", "Push to 3 people".
    QString pushTitle() const;
    // "Pushed to a@b.c" or "Pushed to 3 people".
    QString doneText() const;
    // The picker's note for the addresses a package already went to.
    static QString note(const QStringList& already);

    // A push starts: working, no problem; gives the addresses to push to.
    QStringList begin();
    // The push ended with `problem` (none on success).
    void finish(const std::optional<QString>& outcome);
};
