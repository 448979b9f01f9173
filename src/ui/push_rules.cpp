/*
 * Works out who a push goes to and which stage it is in. The sheet writes `chosen` and `typed`,
 * and all() merges them afresh on each call, so titles and the push itself follow the same list. A
 * push is framed by begin() and finish(), which set the flags that state() reads.
 */
#include "push_rules.h"

#include "model/contact_book.h"

#include <QSet>

namespace {

// Blanks of any kind and line ends: none of them belongs in an address, and a
// pasted list often carries a tab or a line end at a piece's edge.
QString trimAddress(const QString& s)
{
    qsizetype from = 0;
    qsizetype to = s.size();
    const auto blank = [](QChar c) { return c.isSpace(); };
    while (from < to && blank(s.at(from)))
        ++from;
    while (to > from && blank(s.at(to - 1)))
        --to;
    return s.mid(from, to - from);
}

} // namespace

// The order decides: a running push hides any earlier result.
PushRules::State PushRules::state() const
{
    if (working)
        return State::pushing;
    if (done)
        return State::done;
    if (problem)
        return State::failed;
    return State::choosing;
}

// A piece that ContactBook::valid refuses is dropped without notice. The last flush takes the
// piece that no separator follows.
QStringList PushRules::extra() const
{
    QStringList out;
    QString piece;
    const auto flush = [&] {
        if (!piece.isEmpty() && ContactBook::valid(piece))
            out << piece;
        piece.clear();
    };
    for (const QChar c : typed) {
        if (c == u',' || c == u';' || c == u' ' || c == u'\n')
            flush();
        else
            piece += c;
    }
    flush();
    return out;
}

QStringList PushRules::all() const
{
    QStringList out;
    QSet<QString> seen;
    for (const QStringList& list : { chosen, extra() }) {
        for (const QString& a : list) {
            const QString address = trimAddress(a);
            if (address.isEmpty())
                continue;
            const QString key = address.toLower();
            if (seen.contains(key))
                continue;
            seen.insert(key);
            out << address;
        }
    }
    return out;
}

QString PushRules::pushTitle() const
{
    const qsizetype n = all().size();
    if (n == 0)
        return QStringLiteral("Push");
    if (n == 1)
        return QStringLiteral("Push to 1 person");
    return QStringLiteral("Push to ") + QString::number(n) + QStringLiteral(" people");
}

QString PushRules::doneText() const
{
    const QStringList to = all();
    if (to.size() == 1)
        return QStringLiteral("Pushed to ") + to.first();
    return QStringLiteral("Pushed to ") + QString::number(to.size()) + QStringLiteral(" people");
}

QString PushRules::note(const QStringList& already)
{
    if (already.isEmpty())
        return QStringLiteral("People you’ve sent to or received from.");
    return QStringLiteral("Already sent to: ") + already.join(QStringLiteral(", "));
}

// The old problem goes, so a retry does not show the last error while it runs.
QStringList PushRules::begin()
{
    working = true;
    problem.reset();
    return all();
}

// After a failure `done` stays as it was and `working` is off, so canPush() allows another try.
void PushRules::finish(const std::optional<QString>& outcome)
{
    problem = outcome;
    working = false;
    if (!problem)
        done = true;
}
