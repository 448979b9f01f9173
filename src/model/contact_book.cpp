/*
 * Holds the contacts in memory in the order they were first noted and writes them out as one JSON
 * array. Loading happens once, in the constructor, and falls back to seeding from remembered
 * addresses. A note only marks the book as pending and starts a timer that ends in flush(), while
 * remove() and seeding write at once. Both ways meet in save(), which clears the mark and stops
 * the timer, so a direct save also covers notes still waiting. setAll() changes memory and
 * signals, but leaves writing to its caller.
 */
#include "contact_book.h"

#include "peer_text.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/main_thread.h"
#include "platform/wire_json.h"
#include "prefs.h"
#include "recents.h"
#include "state_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>

ContactBook::ContactBook(const QString& url, QObject* parent)
    : QObject(parent)
    , url_(url)
{
    // Single shot, so one batch of notes gives one write; the next note after it starts the timer
    // again.
    saveTimer_ = new QTimer(this);
    saveTimer_->setSingleShot(true);
    saveTimer_->setInterval(saveDelayMs);
    saveTimer_->setTimerType(Qt::CoarseTimer);
    connect(saveTimer_, &QTimer::timeout, this, &ContactBook::flush);
    // Written at quitting as well: the model that owns the book may go only
    // after the event loop, or not at all when the process is ended.
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &ContactBook::flush);
    load();
}

ContactBook::~ContactBook()
{
    // The timer is a child object, deleted only by the base destructor that runs after this body,
    // so save() can still stop it here.
    flush();
}

QString ContactBook::defaultUrl()
{
    if (const auto home = Prefs::home())
        return QDir(*home).filePath(QStringLiteral("contacts.json"));
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("Kestrove/contacts.json"));
}

void ContactBook::setAll(std::vector<Contact> contacts)
{
    Q_ASSERT(onMainThread());
    // The order counts too: the same contacts in another order are a change.
    if (contacts == all_)
        return;
    all_ = std::move(contacts);
    emit changed();
}

void ContactBook::setOwnEmail(const QString& email)
{
    Q_ASSERT(onMainThread());
    if (email == ownEmail_)
        return;
    ownEmail_ = email;
    emit changed();
}

std::vector<Contact> ContactBook::list() const
{
    const QString own = ownEmail_.toLower();
    std::vector<Contact> out;
    std::copy_if(all_.begin(), all_.end(), std::back_inserter(out), [&](const Contact& c) { return c.id() != own; });
    std::stable_sort(
        out.begin(), out.end(), [](const Contact& a, const Contact& b) { return a.lastUsed > b.lastUsed; });
    return out;
}

bool ContactBook::valid(const QString& email)
{
    const QString e = Contact::trimBlanks(email);
    const qsizetype at = e.indexOf(u'@');
    return at > 0 && e.indexOf(u'.', at) >= 0 && !e.contains(u' ');
}

void ContactBook::note(const std::optional<QString>& email, const std::optional<QString>& name,
    const std::optional<QString>& company, bool sent, bool received)
{
    Q_ASSERT(onMainThread());
    if (!email)
        return;
    // trimmed() also takes line breaks off the ends, which trimBlanks() would leave in the stored
    // address.
    const QString address = email->trimmed();
    if (address.size() > PeerText::addressLength || !valid(address))
        return;
    // Blanks go first so that they do not use up the length limit. An empty result means nothing
    // new was learned, and the stored name stays.
    const QString newName = name ? PeerText::clip(Contact::trimBlanks(*name), PeerText::nameLength) : QString();
    const QString newCompany
        = company ? PeerText::clip(Contact::trimBlanks(*company), PeerText::nameLength) : QString();
    const double now = platform::Clock::now().seconds;

    // Edited in place: a note costs one pass over the book, not a copy of it.
    const QString id = address.toLower();
    const auto it = std::find_if(all_.begin(), all_.end(), [&](const Contact& c) { return c.id() == id; });
    if (it != all_.end()) {
        // The time takes part in the comparison below, so a note signals unless time, counts and
        // texts all stay as they were. The e-mail is left alone and keeps its first letter case.
        const Contact before = *it;
        if (!newName.isEmpty())
            it->name = newName;
        if (!newCompany.isEmpty())
            it->company = newCompany;
        it->lastUsed = now;
        it->sent += sent ? 1 : 0;
        it->received += received ? 1 : 0;
        if (*it != before)
            emit changed();
    } else {
        Contact c;
        c.email = address;
        if (!newName.isEmpty())
            c.name = newName;
        if (!newCompany.isEmpty())
            c.company = newCompany;
        c.lastUsed = now;
        c.sent = sent ? 1 : 0;
        c.received = received ? 1 : 0;
        all_.push_back(std::move(c));
        emit changed();
    }
    saveSoon();
}

void ContactBook::remove(const Contact& contact)
{
    Q_ASSERT(onMainThread());
    const QString id = contact.id();
    // Works on a copy so that setAll() can compare it with the book and signal only if something
    // was removed.
    std::vector<Contact> contacts = all_;
    std::erase_if(contacts, [&](const Contact& c) { return c.id() == id; });
    setAll(std::move(contacts));
    save();
}

void ContactBook::load()
{
    bool unreadable = false;
    if (const auto bytes = StateFile::read(url_, &unreadable)) {
        if (const auto array = wirejson::parseArray(*bytes)) {
            std::vector<Contact> contacts;
            // One element that is no valid contact rejects the whole array, rather than loading a
            // part that the next save would write over the rest.
            bool ok = true;
            for (const QJsonValue& v : *array) {
                const auto c = v.isObject() ? Contact::fromJson(v.toObject()) : std::nullopt;
                if (!c) {
                    ok = false;
                    break;
                }
                contacts.push_back(*c);
            }
            if (ok) {
                // An empty array counts as loaded too, so a book the user has emptied is not
                // seeded again.
                all_ = std::move(contacts);
                return;
            }
        }
        unreadable = true;
    }
    // A file we cannot use is kept under another name, so seeding never
    // destroys contacts that may still be recovered.
    if (unreadable && StateFile::setAside(url_).isEmpty())
        keepFile_ = true;

    const double now = platform::Clock::now().seconds;
    const QStringList remembered = Recents::list(Recents::Field::email);
    for (qsizetype i = 0; i < remembered.size(); ++i) {
        if (!valid(remembered[i]))
            continue;
        Contact c;
        c.email = remembered[i];
        // One second less per place keeps the remembered order in list(), which sorts by this
        // time: at 1000 the first three get 1000, 999 and 998.
        c.lastUsed = now - double(i);
        c.sent = 1;
        all_.push_back(std::move(c));
    }
    save();
}

void ContactBook::saveSoon()
{
    Q_ASSERT(onMainThread());
    savePending_ = true;
    // A running timer is not restarted; otherwise a steady stream of notes could put off the write
    // without end.
    if (!saveTimer_->isActive())
        saveTimer_->start();
}

void ContactBook::flush()
{
    Q_ASSERT(onMainThread());
    if (savePending_)
        save();
}

void ContactBook::save()
{
    Q_ASSERT(onMainThread());
    // Cleared before the check below, so a book that may not be written does not stay pending.
    savePending_ = false;
    saveTimer_->stop();
    if (keepFile_) {
        debugLog(QStringLiteral("contacts not saved: the unreadable contacts file is kept"));
        return;
    }
    QJsonArray array;
    for (const Contact& c : all_)
        array.append(c.toJson());
    StateFile::write(url_, wirejson::encode(array));
}
