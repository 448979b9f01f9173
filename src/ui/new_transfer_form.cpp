/*
 * Collects typed texts, picked files and a send method, works out from them whether and how a
 * package can go, and turns them into an outgoing transfer. Edits end in touch(), whose single
 * signal carries no detail, so listeners read the getters again. Folder walks run on the thread
 * pool and return to the main thread through finishAdd(), which restores their order by ticket.
 * Sending copies the form, registers the transfer with the sender, then either starts a cloud
 * upload or publishes, delivers or posts, and shares. The form can be destroyed while publishing
 * is suspended, so the coroutine holds it by QPointer and tests it after each wait.
 */
#include "new_transfer_form.h"

#include "app/app_model.h"
#include "app/file_picking.h"
#include "app/sharing.h"
#include "app/transfer_texts.h"
#include "cloud/cloud_account.h"
#include "cloud/cloud_back_end.h"
#include "cloud/cloud_copies.h"
#include "cloud/cloud_prefs.h"
#include "links/drop_target.h"
#include "links/receiving_links.h"
#include "model/contact_book.h"
#include "model/format.h"
#include "net/wire_crypto.h"
#include "platform/clock.h"
#include "platform/on_main.h"
#include "send/sender.h"
#include "service/account.h"
#include "service/links.h"
#include "ui/profile.h"

#include <QSet>
#include <QTextBoundaryFinder>
#include <QThreadPool>

namespace {

// Stands in at send time when the project is blank; the field itself stays empty and the text is
// not added to the recent projects.
const QString defaultProject = QStringLiteral("Kestrove Package Delivery");

// White space and line breaks at both ends, as a message is stored.
QString trimMessage(const QString& text)
{
    return text.trimmed();
}

} // namespace

// These strings also go into CloudCopy::then, where they record how the link is to go out after
// the upload.
QString NewTransferForm::rawValue(Way way)
{
    switch (way) {
    case Way::copy:
        return QStringLiteral("copy");
    case Way::email:
        return QStringLiteral("email");
    case Way::message:
        return QStringLiteral("message");
    case Way::push:
        return QStringLiteral("push");
    case Way::drop:
        return QStringLiteral("drop");
    }
    // Reached only by a value outside the enumeration. Leaving out a default case lets compilers
    // warn when a new way is added and not handled.
    return {};
}

// Finds the form by object name among the model's direct children, so the name set after
// construction is what makes the next call return the same object. The model is also the QObject
// parent and deletes the form with itself.
NewTransferForm& NewTransferForm::of(AppModel& model)
{
    const QString objectName = QStringLiteral("newTransferForm");
    if (auto* form = model.findChild<NewTransferForm*>(objectName, Qt::FindDirectChildrenOnly))
        return *form;
    auto* form = new NewTransferForm(model, &model);
    form->setObjectName(objectName);
    return *form;
}

NewTransferForm::Services NewTransferForm::defaultServices(AppModel& model)
{
    Services services_;
    // The closures below keep this plain pointer, so the services must not be called after the
    // model is gone.
    AppModel* m = &model;
    services_.publish = [m](OutgoingTransfer t) { return m->publish(std::move(t)); };
    services_.postToInboxes = [m](OutgoingTransfer t) { return m->postToInboxes(std::move(t)); };
    services_.share = [m](Way way, const OutgoingTransfer& t) {
        switch (way) {
        case Way::copy:
            m->copyLink(t);
            break;
        case Way::email:
            m->compose(t, Sharing::Service::email);
            break;
        case Way::message:
            m->compose(t, Sharing::Service::message);
            break;
        case Way::push:
            // A transfer with recipients has already been posted to their inboxes by sendTask()
            // before it gets here, so only one without recipients is marked as the next push.
            if (t.recipients.isEmpty())
                m->setPushNext(t.id);
            break;
        case Way::drop:
            break;
        }
    };
    services_.deliver = [m](const QUuid& id) {
        if (m->links())
            m->links()->deliver(id);
    };
    services_.startCloudUpload = [m](const QUuid& id) { m->startCloudUpload(id); };
    return services_;
}

// The company comes from the profile, or else from the first remembered one. The method is read
// from the preferences, so the last choice carries over to a new form.
NewTransferForm::NewTransferForm(AppModel& model, QObject* parent)
    : QObject(parent)
    , model_(model)
    , services_(defaultServices(model))
    , method_(CloudPrefs::method())
{
    company = Profile::company();
    if (company.isEmpty()) {
        const QStringList remembered = Recents::list(Recents::Field::company);
        if (!remembered.isEmpty())
            company = remembered.first();
    }
}

void NewTransferForm::chooseMethod(std::optional<CloudProvider> provider)
{
    // Stored even when the form already has this method. The provider need not be connected:
    // cloudAccount() decides at each call whether the choice can be used.
    CloudPrefs::setMethod(provider);
    if (method_ != provider) {
        method_ = provider;
        touch();
    }
}

void NewTransferForm::setHostedOn(bool on)
{
    if (hostedOn_ != on) {
        hostedOn_ = on;
        touch();
    }
}

// The reference points into the model, so a caller that needs the target after setDropTarget()
// must take a copy first, as sendTask() does.
const std::optional<DropTarget>& NewTransferForm::dropTarget() const
{
    return model_.dropTarget();
}

// Null means that the user's own cloud is not used: no method is chosen, the model has no
// accounts, or the chosen provider needs a sign-in that is not there. method_ is left alone, so
// the choice takes effect again once the account is connected.
CloudAccount* NewTransferForm::cloudAccount() const
{
    CloudAccounts* accounts = model_.cloud();
    if (!method_ || !accounts)
        return nullptr;
    // A test folder stands in for whichever provider was chosen.
    if (CloudPrefs::testDir())
        return &accounts->test();
    CloudAccount& account = accounts->account(*method_);
    // A provider without a sign-in can be used at once; any other must be connected.
    if (!CloudBackEnd::of(*method_).signsIn() || account.isConnected())
        return &account;
    return nullptr;
}

// Needs the option switched on, a drop target, and a provider value that
// cloudProviderFromRawValue() recognises. Without all three, sending goes on to the user's own
// cloud account or to peer to peer.
std::optional<CloudProvider> NewTransferForm::hostedProvider() const
{
    const auto& target = dropTarget();
    if (!hostedOn_ || !target || !target->payload.r)
        return std::nullopt;
    return cloudProviderFromRawValue(*target->payload.r);
}

std::vector<NewTransferForm::Tile> NewTransferForm::tiles() const
{
    CloudAccounts* accounts = model_.cloud();
    CloudAccount* chosen = cloudAccount();
    std::vector<Tile> out;
    Tile peer;
    peer.title = QStringLiteral("Peer to Peer");
    peer.icon = QStringLiteral("arrow.left.arrow.right");
    peer.available = true;
    // Follows the account in use and not method_: when the chosen provider has lost its
    // connection, cloudAccount() is null and this tile shows as selected.
    peer.selected = chosen == nullptr;
    peer.help = QStringLiteral("Straight from this computer to theirs");
    out.push_back(peer);
    // A tile for each provider of the user's own; the test provider stands
    // in for the chosen one instead.
    for (CloudProvider provider : allCloudProviders) {
        if (!CloudBackEnd::of(provider).signsIn())
            continue;
        Tile tile;
        tile.provider = provider;
        // The leading :: is needed because the form's own name field hides the free function
        // name().
        tile.title = ::name(provider);
        tile.icon = symbol(provider);
        tile.available = accounts && accounts->account(provider).isConnected();
        tile.selected = tile.available && method_ == provider && chosen != nullptr;
        tile.help = tile.available
            ? QStringLiteral("Upload to your ") + tile.title + QStringLiteral(" first, so this computer can be off")
            : QStringLiteral("Connect ") + tile.title + QStringLiteral(" in Kestrove ▸ Settings ▸ Cloud");
        out.push_back(tile);
    }
    return out;
}

QString NewTransferForm::bannerHeadline() const
{
    const auto& target = dropTarget();
    if (!target)
        return {};
    QString text = QStringLiteral("Sending to ") + target->payload.n;
    if (target->payload.c && !target->payload.c->isEmpty())
        text += QStringLiteral(", ") + *target->payload.c;
    return text;
}

QString NewTransferForm::bannerDetail() const
{
    const auto& target = dropTarget();
    if (!target)
        return {};
    if (target->payload.j.isEmpty())
        return QStringLiteral("Their receiving link.");
    return QStringLiteral("Their receiving link for “") + target->payload.j + QStringLiteral("”.");
}

QString NewTransferForm::hostedLabel() const
{
    const auto& target = dropTarget();
    if (!target || !target->payload.r)
        return {};
    const auto provider = cloudProviderFromRawValue(*target->payload.r);
    if (!provider)
        return {};
    return QStringLiteral("Upload to ") + target->payload.n + QStringLiteral("’s ") + ::name(*provider)
        + QStringLiteral(" first");
}

QString NewTransferForm::hostedHelp()
{
    return QStringLiteral(
        "You need no cloud account, and neither computer has to reach the other. Off: straight from this computer.");
}

QString NewTransferForm::sendToTitle() const
{
    const auto& target = dropTarget();
    return target ? QStringLiteral("Send to ") + target->payload.n : QString();
}

// Only an empty project is filled, so a typed one is kept and a repeated call changes nothing.
void NewTransferForm::bannerShown()
{
    const auto& target = dropTarget();
    if (target && project.isEmpty() && !target->payload.j.isEmpty()) {
        project = target->payload.j;
        touch();
    }
}

// Without the target the typed recipients count again, so a bad address that was ignored until now
// can make ready() false.
void NewTransferForm::dropTargetAway()
{
    model_.setDropTarget(std::nullopt);
    touch();
}

// The setters call this only after a real difference, so a view that writes the same text back
// while handling changed() does not start a loop.
void NewTransferForm::touch()
{
    emit changed();
}

void NewTransferForm::setName(const QString& text)
{
    if (name != text) {
        name = text;
        touch();
    }
}

void NewTransferForm::setCompany(const QString& text)
{
    if (company != text) {
        company = text;
        touch();
    }
}

void NewTransferForm::setProject(const QString& text)
{
    if (project != text) {
        project = text;
        touch();
    }
}

void NewTransferForm::setRecipients(const QString& text)
{
    if (recipients != text) {
        recipients = text;
        touch();
    }
}

void NewTransferForm::setDetails(const QString& text)
{
    const QString cut = cutDetails(text);
    if (details != cut) {
        details = cut;
        touch();
    }
}

void NewTransferForm::fillDefaults()
{
    bool changedAny = false;
    if (name.isEmpty()) {
        name = model_.displayName();
        changedAny = true;
    }
    if (company.isEmpty()) {
        company = Profile::company();
        // An empty profile company leaves the field as it was, so there is no change to announce.
        changedAny = changedAny || !company.isEmpty();
    }
    if (changedAny)
        touch();
}

// Counts grapheme clusters, not QChars: an “e” followed by a combining accent is two QChars but
// one character here. The finder returns -1 at the end, so empty text gives 0.
int NewTransferForm::characterCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

// Steps over at most maxDetails grapheme boundaries and cuts at the last one, so an emoji or
// accented letter is never split. Text that ends sooner is returned whole: 999 characters run out
// at the 1000th step, while 1001 characters lose their last one.
QString NewTransferForm::cutDetails(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    qsizetype at = 0;
    while (count < maxDetails) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        at = next;
        ++count;
    }
    return text.left(at);
}

QStringList NewTransferForm::splitEmails(const QString& text)
{
    QStringList out;
    QString piece;
    const auto flush = [&] {
        const QString trimmed = Profile::trimBlanks(piece);
        if (!trimmed.isEmpty())
            out << trimmed;
        piece.clear();
    };
    for (const QChar c : text) {
        if (c == QLatin1Char(',') || c == QLatin1Char(';') || c == QLatin1Char(' ') || c == QLatin1Char('\n'))
            flush();
        else
            piece += c;
    }
    // The last address usually has no separator after it, so it is closed here.
    flush();
    return out;
}

std::optional<QString> NewTransferForm::firstBadEmail(const QStringList& emails)
{
    for (const QString& e : emails) {
        if (!e.contains(QLatin1Char('@')) || !e.contains(QLatin1Char('.')))
            return e;
    }
    return std::nullopt;
}

// A package of exactly maxBytes still goes; one byte more does not. With a drop target the typed
// addresses are not used, so a bad one does not hold the package back.
bool NewTransferForm::isReady(qint64 fileCount, qint64 total, bool counting, bool dropTarget, bool badEmail)
{
    return fileCount > 0 && total <= maxBytes && !counting && (dropTarget || !badEmail);
}

qint64 NewTransferForm::total() const
{
    qint64 sum = 0;
    for (const PickedFile& f : files_)
        sum += f.size;
    return sum;
}

QStringList NewTransferForm::emails() const
{
    return splitEmails(recipients);
}

std::optional<QString> NewTransferForm::badEmail() const
{
    return firstBadEmail(emails());
}

bool NewTransferForm::ready() const
{
    return isReady(qint64(files_.size()), total(), counting(), dropTarget().has_value(), badEmail().has_value());
}

QString NewTransferForm::hint() const
{
    if (ready() && cloudAccount())
        return QStringLiteral("Pick how to send the link. It goes out when the upload is done.");
    if (ready())
        return QStringLiteral("Pick how to send the link. The files come straight from this computer.");
    if (files_.empty())
        return QStringLiteral("Add files first, then pick how to send the link.");
    // The first reason that holds the package back, not always the address.
    if (counting())
        return QStringLiteral("Still adding files…");
    if (total() > maxBytes)
        return QStringLiteral("That’s more than 1 TB. Send it as two transfers.");
    // Only a bad address is left by now: there are files, counting is over and the size fits. It
    // also means that there is no drop target, since isReady() ignores addresses when there is
    // one.
    return QStringLiteral("Fix the email address first.");
}

QString NewTransferForm::badEmailText() const
{
    const auto bad = badEmail();
    // The recipients row is hidden while a drop target is set.
    if (!bad || dropTarget())
        return {};
    return QStringLiteral("“") + *bad + QStringLiteral("” doesn’t look like an email address.");
}

QString NewTransferForm::detailsCounter() const
{
    const int count = characterCount(details);
    // 800 characters show nothing; 801 show “801 of 1000”.
    if (count < 801)
        return {};
    return QString::number(count) + QStringLiteral(" of ") + QString::number(maxDetails);
}

QString NewTransferForm::filesHeadline() const
{
    return TransferTexts::fileCount(qint64(files_.size())) + QStringLiteral(", ") + Format::byteCount(total());
}

QString NewTransferForm::sizeWarning() const
{
    if (total() <= maxBytes)
        return {};
    return QStringLiteral("That’s more than 1 TB. Send it as two transfers.");
}

QString NewTransferForm::methodNote() const
{
    const auto& target = dropTarget();
    // The receiver's cloud is asked about before the user's own, in the same order as sendTask()
    // takes them, so the note describes the road that will be used.
    if (const auto hosted = hostedProvider(); hosted && target)
        return QStringLiteral("Uploads to ") + target->payload.n + QStringLiteral("’s ") + ::name(*hosted)
            + QStringLiteral(" first; they download from there, so this computer can be off once it’s up. "
                             "Encrypted; no account needed.");
    if (CloudAccount* account = cloudAccount()) {
        // The name is taken from the account and not from method_, because a test account may
        // stand in for the chosen provider.
        QString text = QStringLiteral("Uploads to your ") + ::name(account->provider());
        if (account->email() && !account->email()->isEmpty())
            text += QStringLiteral(" (") + *account->email() + QStringLiteral(")");
        return text
            + QStringLiteral(" first; the link goes out when it’s up, and they download from there, so this "
                             "computer can be off. Encrypted; deleted after ")
            + QString::number(CloudCopies::keepDays()) + QStringLiteral(" days.");
    }
    return QStringLiteral(
        "Peer to Peer: straight from this computer, up to 1 TB. Keep it on until they’ve downloaded.");
}

void NewTransferForm::add(const QList<QUrl>& urls)
{
    // The ticket fixes this addition's place in the list at the moment of the call. Each one must
    // reach finishAdd(), even with nothing found: a missing ticket would hold back all later
    // batches and keep counting() true, which blocks sending.
    const quint64 ticket = nextTicket_++;
    ++adding_;
    touch();
    // The worker only passes this pointer along. It is tested on the main thread, so a form
    // destroyed during the walk just drops the result.
    QPointer<NewTransferForm> self(this);
    QThreadPool::globalInstance()->start([self, ticket, urls] {
        std::vector<PickedFile> found = FilePicking::expand(urls);
        onMain([self, ticket, found = std::move(found)]() mutable {
            if (self)
                self->finishAdd(ticket, std::move(found));
        });
    });
}

void NewTransferForm::addPaths(const QStringList& paths)
{
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls << QUrl::fromLocalFile(p);
    add(urls);
}

void NewTransferForm::finishAdd(quint64 ticket, std::vector<PickedFile> found)
{
    // Walks end in any order; their files join the list in the order the
    // additions were asked for.
    arrived_[ticket] = std::move(found);
    // The map is sorted by ticket, so its first entry is the oldest one waiting. If ticket 1
    // arrives while nextApplied_ is 0, it stays here; when ticket 0 comes, the loop applies 0 and
    // then 1.
    while (!arrived_.empty() && arrived_.begin()->first == nextApplied_) {
        std::vector<PickedFile> batch = std::move(arrived_.begin()->second);
        arrived_.erase(arrived_.begin());
        ++nextApplied_;
        --adding_;
        // Gathered anew for each batch, so that a batch also sees the files which the one before
        // it added in this same loop.
        QSet<QString> listed;
        for (const PickedFile& f : files_)
            listed.insert(f.id());
        for (PickedFile& f : batch) {
            if (!listed.contains(f.id()))
                files_.push_back(std::move(f));
        }
    }
    touch();
}

void NewTransferForm::remove(const QString& localPath)
{
    const auto before = files_.size();
    std::erase_if(files_, [&](const PickedFile& f) { return f.id() == localPath; });
    if (files_.size() != before)
        touch();
}

void NewTransferForm::move(int from, int to)
{
    const int n = int(files_.size());
    if (from < 0 || from >= n || to < 0 || to >= n || from == to)
        return;
    PickedFile f = std::move(files_[size_t(from)]);
    files_.erase(files_.begin() + from);
    // “to” is the position in the finished list: moving 0 to 2 in A, B, C first leaves B, C and
    // then gives B, C, A. As the list is one shorter by now, the highest valid “to” is its end,
    // which insert() accepts.
    files_.insert(files_.begin() + to, std::move(f));
    touch();
}

void NewTransferForm::clear()
{
    if (files_.empty())
        return;
    files_.clear();
    touch();
}

// Not a coroutine itself: it hands a QPointer to the static one, whose frame keeps its own copy. A
// member coroutine would hold a bare this pointer, with no way to tell that the form had gone.
QCoro::Task<> NewTransferForm::send(Way way)
{
    return sendTask(QPointer<NewTransferForm>(this), way);
}

QCoro::Task<> NewTransferForm::sendTask(QPointer<NewTransferForm> self, Way way)
{
    if (!self || !self->ready() || self->working_)
        co_return;
    AppModel& model = self->model_;
    // Set before the first wait, so that a second send() returns at once. Each later exit with the
    // form still alive has to reset it, or the form could not send again.
    self->working_ = true;
    self->problem_.reset();
    self->touch();

    QString fromName = Profile::trimBlanks(self->name);
    QString company = Profile::trimBlanks(self->company);
    QString project = Profile::trimBlanks(self->project);
    // Trimmed before it is cut, so blanks at the start do not use up part of the 1000 characters.
    const QString details = cutDetails(trimMessage(self->details));
    // The typed values are remembered before the fallbacks below replace blank ones, so a default
    // is not recorded as something the user entered.
    Recents::add(fromName, Recents::Field::name);
    Recents::add(company, Recents::Field::company);
    Recents::add(project, Recents::Field::project);
    if (fromName.isEmpty())
        fromName = model.displayName();
    if (company.isEmpty())
        company = Profile::company();
    if (project.isEmpty())
        project = defaultProject;

    // Sending into a receiving link: typed recipients are not used at all.
    const std::optional<DropTarget> target = model.dropTarget();
    const QStringList recipients = target ? QStringList() : self->emails();
    for (const QString& address : recipients) {
        Recents::add(address, Recents::Field::email);
        model.contacts().note(address, std::nullopt, std::nullopt, true, false);
    }

    // What was sent, so that edits made while publishing survive the clearing.
    const Sent sent { self->files_, self->project, self->details, self->recipients };
    const std::vector<PickedFile>& sentFiles = sent.files;

    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = Links::newID();
    t.secret = WireCrypto::newSecret();
    t.fromName = fromName;
    t.company = company;
    t.fromEmail = model.account() ? model.account()->email() : QString();
    t.project = project;
    t.details = details;
    t.recipients = recipients;
    // Entry i of files and entry i of paths describe the same file, and i is also its id, so both
    // lists must be filled together.
    for (size_t i = 0; i < sentFiles.size(); ++i) {
        t.files.push_back(FileEntry { qint64(i), sentFiles[i].relativePath, sentFiles[i].size });
        t.paths << sentFiles[i].id();
    }
    t.created = platform::Clock::now();
    t.state = OutgoingTransfer::State::waiting;
    t.sentBytes = 0;
    if (target) {
        t.dropTo = target->payload.code();
        t.dropName = target->payload.n;
    }

    Sender* sender = model.sender();
    // Registered before any upload or publishing starts. This happens before the cloud copy is set
    // on t, which is why the cloud road writes it into the sender's record afterwards.
    if (sender)
        sender->add(t);

    // The cloud roads: the copy goes up first and the link follows it, so
    // nothing is published here.
    const std::optional<CloudProvider> hosted = self->hostedProvider();
    // Both providers are looked up while the drop target is still set, because hostedProvider()
    // reads it from the model.
    CloudAccount* own = self->cloudAccount();
    // The receiver's cloud wins over the user's own account. Its follow-up is always the drop,
    // whichever way was picked; with the user's own account the picked way is kept for after the
    // upload.
    if (target && hosted) {
        CloudCopy copy;
        copy.provider = *hosted;
        copy.pieceSize = CloudCopy::standardPieceSize;
        copy.then = rawValue(Way::drop);
        copy.hostedBy = target->payload.n;
        t.cloud = copy;
    } else if (own) {
        CloudCopy copy;
        copy.provider = own->provider();
        copy.pieceSize = CloudCopy::standardPieceSize;
        copy.then = rawValue(way);
        t.cloud = copy;
    }
    if (t.cloud) {
        if (sender)
            sender->editTransfer(t.id, [&](OutgoingTransfer& r) { r.cloud = t.cloud; });
        // The transfer keeps dropTo: the delivery follows the upload.
        if (target)
            model.setDropTarget(std::nullopt);
        // Saved after the cloud copy is recorded and the drop target cleared, and before the
        // upload is started.
        model.save();
        if (self->services_.startCloudUpload)
            self->services_.startCloudUpload(t.id);
        // The recipients text stays only when the package goes to the receiver's cloud; with the
        // user's own account it is cleared if unchanged.
        self->clearSent(sent, !hosted.has_value() || !target);
        model.setPane(AppModel::Pane::outgoing(t.id));
        self->working_ = false;
        self->touch();
        co_return;
    }
    model.save();

    // Copied into the coroutine, because the form may be destroyed during the wait and would take
    // services_, and the function still running, with it.
    const auto publish = self->services_.publish;
    std::optional<QString> error = co_await publish(t);
    if (!self)
        co_return;
    if (error) {
        // Nothing is cleared on failure: files, texts and drop target stay for another try, and
        // only the new transfer is taken out of the sender. The message stays until the next send
        // resets it.
        self->problem_ = QStringLiteral("Couldn’t make the link: ") + *error;
        if (model.sender())
            model.sender()->remove(t.id);
        model.save();
        self->working_ = false;
        self->touch();
        co_return;
    }
    if (target) {
        // The local copy of the target lets the checks above and below work after the model's own
        // is cleared.
        model.setDropTarget(std::nullopt);
        if (self->services_.deliver)
            self->services_.deliver(t.id);
    } else if (!recipients.isEmpty()) {
        // Copied for the same reason as publish. The posts are awaited, so the clearing and
        // sharing below start only after them, and the form must be tested again.
        const auto post = self->services_.postToInboxes;
        co_await post(t);
        if (!self)
            co_return;
    }

    self->clearSent(sent, true);
    model.setPane(AppModel::Pane::outgoing(t.id));
    if (self->services_.share)
        self->services_.share(way, t);
    self->working_ = false;
    self->touch();
}

// Texts are cleared only if they still equal the copy taken at the start; files go by id, so one
// added during publishing stays. Name and company are kept for the next transfer. It sends no
// signal, so the caller must call touch().
void NewTransferForm::clearSent(const Sent& sent, bool recipientsToo)
{
    // Clear what went out; what the user typed or added meanwhile stays.
    QSet<QString> gone;
    for (const PickedFile& f : sent.files)
        gone.insert(f.id());
    std::erase_if(files_, [&](const PickedFile& f) { return gone.contains(f.id()); });
    if (project == sent.project)
        project.clear();
    if (details == sent.details)
        details.clear();
    if (recipientsToo && recipients == sent.recipients)
        recipients.clear();
}

namespace RecentPick {

QString apply(Recents::Field field, const QString& text, const QString& value)
{
    if (field != Recents::Field::email)
        return value;
    if (Profile::trimBlanks(text).isEmpty())
        return value;
    for (const QString& address : NewTransferForm::splitEmails(text)) {
        if (address.compare(value, Qt::CaseInsensitive) == 0)
            return text;
    }
    return text + QStringLiteral(", ") + value;
}

} // namespace RecentPick
