#pragma once

#include "contact.h"

#include <QObject>
#include <QString>
#include <optional>
#include <vector>

class QTimer;

// The people this computer exchanged files with, for address completion and
// the contact picker, persisted in contacts.json. One instance, owned by the
// central model and handed to the engines; main thread, no lock.
//
// Notes arrive from peers as fast as they can send them, so a note is
// written out a moment later together with the notes that follow it, not
// once per note; the book writes what is pending when the application quits
// and when it is destroyed.
class ContactBook : public QObject {
    Q_OBJECT

public:
    // Loads the book at `url`; a missing or unreadable file seeds it from the
    // remembered e-mail addresses (an unreadable one is first moved aside).
    explicit ContactBook(const QString& url, QObject* parent = nullptr);
    ~ContactBook() override;

    // How long a note waits for others before the file is written.
    static constexpr int saveDelayMs = 1000;

    // contacts.json directly in KESTROVE_HOME when set, else in the
    // application data folder "Kestrove".
    static QString defaultUrl();
    QString url() const { return url_; }

    // Every contact in the order first noted.
    const std::vector<Contact>& all() const { return all_; }
    void setAll(std::vector<Contact> contacts);

    // The signed-in user's address, left out of list().
    const QString& ownEmail() const { return ownEmail_; }
    void setOwnEmail(const QString& email);

    // Everyone but the own address, most recently used first (ties in book order).
    std::vector<Contact> list() const;

    // Adds or updates the contact of an address and saves soon; no address,
    // or one that is not valid(), changes nothing. Names and companies are
    // cut to a sane length, and an address longer than any can be is no
    // address.
    void note(const std::optional<QString>& email, const std::optional<QString>& name,
        const std::optional<QString>& company, bool sent, bool received);

    // Removes every contact with the same lower-cased address, then saves.
    void remove(const Contact& contact);

    // Something@something.something without inner spaces.
    static bool valid(const QString& email);

    // Writes a pending note now.
    void flush();
    // Whether notes wait to be written.
    bool savePending() const { return savePending_; }

signals:
    void changed();

private:
    void load();
    void save();
    void saveSoon();

    QString url_;
    std::vector<Contact> all_;
    QString ownEmail_;
    // Set when an unreadable file could not be moved aside: it is then never
    // overwritten in this run.
    bool keepFile_ = false;
    bool savePending_ = false;
    QTimer* saveTimer_ = nullptr;
};
