/*
 * Holds what the user enters for a shared folder and carries the share through to its link,
 * notices and e-mail. The setters store a value and emit changed(); listeners then read ready(),
 * canShare() and the captions, which are worked out from the fields at each call. share() is a
 * coroutine that waits twice, for publishing and for posting, and after each wait checks that the
 * model and the form still exist and that cancel() was not called.
 */
#include "sync_folder_form.h"

#include "app/app_model.h"
#include "app/sharing.h"
#include "model/contact_book.h"
#include "model/recents.h"
#include "service/account.h"
#include "sync/syncer.h"
#include "ui/profile.h"

#include <QRegularExpression>

SyncFolderForm::SyncFolderForm(AppModel& model, QObject* parent)
    : QObject(parent)
    , model_(model)
{
    const QStringList companies = Recents::list(Recents::Field::company);
    if (!companies.isEmpty())
        company_ = companies.first();
    // Signing in or out alters canShare(), so the account's signal is passed on as the form's own.
    if (Account* account = model_.account())
        connect(account, &Account::changed, this, &SyncFolderForm::changed);
}

void SyncFolderForm::setFolder(const std::optional<QString>& folder)
{
    // An unchanged value emits nothing, here and in the other setters, which spares listeners a
    // redraw.
    if (folder_ == folder)
        return;
    folder_ = folder;
    emit changed();
}

void SyncFolderForm::setReadWrite(bool on)
{
    if (readWrite_ == on)
        return;
    readWrite_ = on;
    emit changed();
}

void SyncFolderForm::setName(const QString& name)
{
    if (name_ == name)
        return;
    name_ = name;
    emit changed();
}

void SyncFolderForm::setCompany(const QString& company)
{
    if (company_ == company)
        return;
    company_ = company;
    emit changed();
}

void SyncFolderForm::setRecipients(const QString& text)
{
    if (recipients_ == text)
        return;
    recipients_ = text;
    emit changed();
}

void SyncFolderForm::setLinkOnly(bool on)
{
    if (linkOnly_ == on)
        return;
    linkOnly_ = on;
    emit changed();
}

QStringList SyncFolderForm::emails(const QString& recipients)
{
    static const QRegularExpression separators(QStringLiteral("[,; \\n]"));
    QStringList out;
    // Each separator cuts by itself: "ann, bob" has an empty piece between the comma and the
    // space, which SkipEmptyParts drops, leaving two entries. Order and duplicates are kept.
    for (const QString& piece : recipients.split(separators, Qt::SkipEmptyParts)) {
        const QString address = Profile::trimBlanks(piece);
        if (!address.isEmpty())
            out << address;
    }
    return out;
}

bool SyncFolderForm::ready() const
{
    if (!folder_ || Profile::trimBlanks(name_).isEmpty())
        return false;
    if (linkOnly_)
        return true;
    const QStringList addresses = emails();
    if (addresses.isEmpty())
        return false;
    // One bad entry blocks the whole share: "ann@site" has no dot, so the result is false even
    // when the other addresses pass.
    for (const QString& a : addresses)
        if (!a.contains(u'@') || !a.contains(u'.'))
            return false;
    return true;
}

bool SyncFolderForm::signedIn() const
{
    return model_.account() && model_.account()->stage() == Account::Stage::verified;
}

bool SyncFolderForm::canShare() const
{
    // Refusing while working_ is set keeps a second press from creating another share during a
    // wait.
    return ready() && !working_ && signedIn();
}

QString SyncFolderForm::shareTitle() const
{
    return linkOnly_ ? QStringLiteral("Make Link") : QStringLiteral("Share Folder");
}

QString SyncFolderForm::accessCaption() const
{
    return readWrite_ ? QStringLiteral("Changes on either computer go to the other. If both change the same file, the "
                                       "older copy is kept alongside as “(conflict…)”.")
                      : QStringLiteral("They get your files and every change you make. Their changes stay on their "
                                       "computer.");
}

void SyncFolderForm::fillName()
{
    if (name_.isEmpty())
        setName(model_.displayName());
}

void SyncFolderForm::cancel()
{
    // Interrupts nothing by itself: share() reads the flag when its current wait ends. The flag is
    // never cleared, so a cancelled form cannot bring a later share() to success.
    cancelled_ = true;
}

QCoro::Task<> SyncFolderForm::share()
{
    if (!folder_)
        co_return;
    // Form and model may both be destroyed during a wait, so the code after a co_await goes
    // through these pointers, not through `this` or model_.
    QPointer<SyncFolderForm> self(this);
    QPointer<AppModel> model(&model_);
    Syncer* syncer = model_.syncer();
    if (!syncer)
        co_return;
    working_ = true;
    emit changed();

    Recents::add(name_, Recents::Field::name);
    Recents::add(company_, Recents::Field::company);
    // Addresses typed before the switch to link only stay in recipients_, but must be neither
    // noted as contacts nor put in the share.
    const QStringList recipients = linkOnly_ ? QStringList() : emails();
    for (const QString& address : recipients) {
        Recents::add(address, Recents::Field::email);
        model_.contacts().note(address, std::nullopt, std::nullopt, true, false);
    }
    const SyncShare share
        = syncer->create(*folder_, readWrite_, Profile::trimBlanks(name_), Profile::trimBlanks(company_), recipients);
    // Set before the first wait and not cleared when the share is withdrawn, so it tells that a
    // share was created, not that it still exists.
    created_ = share.id;
    model_.save();

    const std::optional<QString> failure = co_await model_.publish(share);
    if (!model)
        co_return;
    // Closed meanwhile: nothing goes out, and the record just written is
    // withdrawn with the share.
    if (!self || self->cancelled_) {
        if (Syncer* s = model->syncer())
            s->remove(share.id);
        if (self) {
            self->working_ = false;
            emit self->changed();
        }
        co_return;
    }
    if (failure) {
        self->problem_ = QStringLiteral("Couldn’t make the link: ") + *failure;
        // The share is removed but the form stays open with its input, since finished() is not
        // emitted; another try creates a new share.
        if (Syncer* s = model->syncer())
            s->remove(share.id);
        self->working_ = false;
        emit self->changed();
        co_return;
    }
    co_await model->postToInboxes(share);
    if (!model)
        co_return;
    if (!self || self->cancelled_) {
        // Closed while the notices went out: the share stops here too, so
        // what they point to says "Expired".
        if (Syncer* s = model->syncer())
            s->remove(share.id);
        if (!self)
            co_return;
        self->working_ = false;
        emit self->changed();
        co_return;
    }
    model->setPane(AppModel::Pane::sync(share.id));
    // Copied before the signals, because a listener to finished() may destroy the form; nothing
    // after them touches `self`.
    const bool linkOnly = self->linkOnly_;
    self->working_ = false;
    emit self->changed();
    emit self->finished();
    if (!linkOnly)
        model->compose(share, Sharing::Service::email);
}
