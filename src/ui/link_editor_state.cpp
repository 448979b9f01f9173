/*
 * Holds the editable copy of one receiving link and turns it into saves, a new link, a new code or
 * a deletion. load() fills the fields and the setters change them, emitting changed() when a value
 * really differs. autosave() merges them into the link as stored at that moment, while create()
 * builds a fresh one. Saving, creating and renewing are coroutines that may outlast this object,
 * so after each wait they check guarded pointers before touching it. The remaining methods produce
 * the texts shown in the editor and sent in invitations.
 */
#include "link_editor_state.h"

#include "app/app_model.h"
#include "app/sharing.h"
#include "cloud/cloud_account.h"
#include "cloud/cloud_back_end.h"
#include "cloud/cloud_prefs.h"
#include "links/receiving_links.h"
#include "model/prefs.h"
#include "model/recents.h"
#include "net/wire_crypto.h"
#include "platform/clock.h"
#include "service/account.h"
#include "service/links.h"
#include "ui/profile.h"
#include "ui/settings_rules.h"

#include <QDir>

// Only stores its arguments. The fields stay empty until load() is called.
LinkEditorState::LinkEditorState(AppModel& model, ReceiveBox::Kind kind, std::optional<ReceiveBox> box, QObject* parent)
    : QObject(parent)
    , model_(model)
    , kind_(kind)
    , box_(std::move(box))
{
}

// Looks the link up by id, which stays the same when its name or code changes. It gives a copy, or
// nothing when the link was not made yet, the model has no links, or the link is gone from them.
std::optional<ReceiveBox> LinkEditorState::current() const
{
    if (!box_ || !model_.links())
        return std::nullopt;
    for (const ReceiveBox& b : model_.links()->boxes())
        if (b.id == box_->id)
            return b;
    return std::nullopt;
}

void LinkEditorState::setName(const QString& name)
{
    // The same value ends here in each setter, so it causes no redraw; for the folders and the
    // cloud choice it causes no save either.
    if (name_ == name)
        return;
    name_ = name;
    emit changed();
}

void LinkEditorState::setPrimary(const std::optional<QString>& path)
{
    if (primary_ == path)
        return;
    primary_ = path;
    emit changed();
    // The field must be set before this call, because autosave() reads the fields rather than
    // taking the new value.
    autosave();
}

void LinkEditorState::setSecondary(const std::optional<QString>& path)
{
    if (secondary_ == path)
        return;
    secondary_ = path;
    emit changed();
    autosave();
}

void LinkEditorState::setCloud(const std::optional<CloudProvider>& provider)
{
    if (cloud_ == provider)
        return;
    cloud_ = provider;
    emit changed();
    autosave();
}

void LinkEditorState::setProblem(const std::optional<QString>& problem)
{
    if (problem_ == problem)
        return;
    // Setting an empty value takes an earlier message off the screen, which is what a later
    // successful save does.
    problem_ = problem;
    emit changed();
}

void LinkEditorState::setWorking(bool on)
{
    if (working_ == on)
        return;
    working_ = on;
    emit changed();
}

void LinkEditorState::load()
{
    name_ = box_ ? box_->name : QString();
    // An existing link brings its own folder. A new permanent link starts with the general receive
    // folder, while a new project link starts with none, and create() derives one from its name.
    if (box_)
        primary_ = box_->primary;
    else if (permanent())
        primary_ = Prefs::receiveFolder();
    else
        primary_ = std::nullopt;
    secondary_ = box_ ? box_->secondary : std::nullopt;
    cloud_ = box_ ? box_->cloud : std::nullopt;
    emit changed();
}

void LinkEditorState::autosave()
{
    // Starting from the stored link rather than box_ keeps what changed since the editor opened,
    // such as the received count or a renewed code.
    std::optional<ReceiveBox> record = current();
    if (!record)
        return;
    QString newName = record->name;
    // A blank name is not stored; the old one stays while the other fields are still saved. With
    // “Spring” stored, a field holding only spaces keeps “Spring”, and “Spring ” with a trailing
    // space counts as unchanged.
    if (!permanent() && !Profile::trimBlanks(name_).isEmpty())
        newName = Profile::trimBlanks(name_);
    // A link must have a main folder. While none is chosen nothing is saved, the name included,
    // and the code below may rely on primary_ having a value.
    if (!primary_)
        return;
    if (newName == record->name && *primary_ == record->primary && secondary_ == record->secondary
        && cloud_ == record->cloud)
        return;
    record->name = newName;
    record->cloud = cloud_;
    record->primary = *primary_;
    record->secondary = secondary_;
    // Counted before the task starts, because the task runs at once up to its first wait and
    // lowers the count when it ends.
    ++pendingSaves_;
    saveTask(QPointer<LinkEditorState>(this), QPointer<AppModel>(&model_), *record);
}

// Static, with the link passed by value, so the save can finish after the editor was closed. In
// that case an error has nowhere to be shown and is dropped.
QCoro::Task<> LinkEditorState::saveTask(QPointer<LinkEditorState> self, QPointer<AppModel> model, ReceiveBox box)
{
    if (!model || !model->links()) {
        if (self)
            --self->pendingSaves_;
        co_return;
    }
    const std::optional<QString> error = co_await model->links()->save(box);
    // The state may have been destroyed during the wait, so this test must come before any use of
    // it.
    if (!self)
        co_return;
    --self->pendingSaves_;
    self->setProblem(error ? std::optional(QStringLiteral("Couldn’t update the link: ") + *error) : std::nullopt);
}

bool LinkEditorState::signedIn() const
{
    return model_.account() && model_.account()->stage() == Account::Stage::verified;
}

bool LinkEditorState::canCreate() const
{
    if (working_ || !signedIn())
        return false;
    // A permanent link needs a folder but no name. A project link needs a name that is not blank,
    // but no folder, since create() can derive one.
    return permanent() ? primary_.has_value() : !Profile::trimBlanks(name_).isEmpty();
}

// Expects canCreate() to have been true. Setting the working flag first makes canCreate() false,
// so a second click cannot make a second link while this one is being saved.
QCoro::Task<> LinkEditorState::create()
{
    QPointer<LinkEditorState> self(this);
    QPointer<AppModel> model(&model_);
    const QString name = Profile::trimBlanks(name_);
    setWorking(true);
    if (!permanent())
        Recents::add(name, Recents::Field::project);
    QString folder;
    if (primary_)
        folder = *primary_;
    else if (permanent())
        folder = Prefs::receiveFolder();
    else
        folder = QDir(Prefs::receiveFolder()).filePath(QString(name).replace(u'/', u'-'));
    // A folder that cannot be made shows as offline on its card.
    QDir().mkpath(folder);

    ReceiveBox box;
    box.id = QUuid::createUuid();
    box.kind = kind_;
    box.name = permanent() ? QString() : name;
    box.secret = WireCrypto::newSecret(32);
    box.linkID = Links::newID();
    box.primary = folder;
    box.secondary = secondary_;
    box.created = platform::Clock::now();
    box.received = 0;
    box.cloud = cloud_;
    // Shows the folder on its card before the save ends. If the save fails, the next attempt finds
    // this folder already chosen.
    primary_ = folder;
    emit changed();

    // Stands as the result when the model has no links; otherwise the outcome of the save replaces
    // it.
    std::optional<QString> error = QStringLiteral("Sign in to make a link.");
    if (model_.links())
        error = co_await model_.links()->save(box);
    // Both may have gone during the wait. From here on the code goes through self and model, not
    // through members.
    if (!self || !model)
        co_return;
    self->setProblem(error ? std::optional(QStringLiteral("Couldn’t put the link online: ") + *error) : std::nullopt);
    if (!error) {
        AppModel::LinksSelection selection;
        if (self->permanent())
            selection.kind = AppModel::LinksSelection::Kind::permanent;
        else
            selection = { AppModel::LinksSelection::Kind::box, box.id };
        model->setLinksSelection(selection);
    }
    self->setWorking(false);
}

void LinkEditorState::newCode()
{
    if (!box_)
        return;
    // Set before the task starts, since the task clears it when it ends.
    setWorking(true);
    newCodeTask(QPointer<LinkEditorState>(this), QPointer<AppModel>(&model_), box_->id);
}

QCoro::Task<> LinkEditorState::newCodeTask(QPointer<LinkEditorState> self, QPointer<AppModel> model, QUuid id)
{
    std::optional<QString> error;
    if (model && model->links())
        error = co_await model->links()->changeCode(id);
    // box_ is left as it was, with the old code; the new one is read through current().
    if (!self)
        co_return;
    self->setProblem(error ? std::optional(QStringLiteral("Couldn’t update the link: ") + *error) : std::nullopt);
    self->setWorking(false);
}

void LinkEditorState::remove()
{
    if (!box_ || !model_.links())
        return;
    const bool wasPermanent = permanent();
    model_.links()->remove(box_->id);
    AppModel::LinksSelection selection;
    // Moves the selection off the deleted link: to the permanent entry if it was permanent,
    // otherwise to the form for a new project link.
    selection.kind
        = wasPermanent ? AppModel::LinksSelection::Kind::permanent : AppModel::LinksSelection::Kind::newProject;
    model_.setLinksSelection(selection);
}

QString LinkEditorState::title() const
{
    if (permanent())
        return QStringLiteral("Permanent Link");
    return box_ ? box_->name : QStringLiteral("New Project Link");
}

QString LinkEditorState::subtitle() const
{
    return permanent() ? QStringLiteral("One code for your account. Anyone can use it to send you files.")
                       : QStringLiteral("Its own code and folder, just for this project.");
}

QString LinkEditorState::makeTitle() const
{
    return permanent() ? QStringLiteral("Make My Link") : QStringLiteral("Make Project Link");
}

QString LinkEditorState::keepDaysCaption() const
{
    // The number of days is read on each call, so the caption follows the setting when it is next
    // refreshed.
    return QStringLiteral("Senders can upload to your account first, so they need no cloud account and this computer "
                          "can be off. Kestrove takes the files when it’s on, and deletes them from your cloud after ")
        + QString::number(SettingsRules::keepDays()) + QStringLiteral(" days.");
}

QString LinkEditorState::receivedText(qint64 received)
{
    if (received < 1)
        return {};
    return QStringLiteral("· ") + QString::number(received) + QStringLiteral(" received");
}

std::vector<LinkEditorState::CloudChoice> LinkEditorState::cloudChoices() const
{
    // The choice without a provider comes first and is always enabled. Its position matters,
    // because the editor uses positions in this list as button ids.
    std::vector<CloudChoice> choices { { std::nullopt, QStringLiteral("No: straight to this computer"), true } };
    for (CloudProvider p : CloudPrefs::linkProviders()) {
        // A provider that needs no sign-in counts as connected. Any other needs an account that is
        // connected now; if not, it is still listed, disabled, with a hint where to connect it.
        const bool connected
            = !CloudBackEnd::of(p).signsIn() || (model_.cloud() && model_.cloud()->account(p).isConnected());
        // The leading colons are needed: inside this class, name alone means the member that
        // returns the link's name.
        choices.push_back(
            { p, connected ? ::name(p) : ::name(p) + QStringLiteral(" (connect it in Settings ▸ Cloud)"), connected });
    }
    return choices;
}

QString LinkEditorState::deleteQuestion() const
{
    // Uses the link's name from when the editor was opened, not an edit that is still being typed.
    const QString what = permanent() ? QStringLiteral("Permanent Link") : (box_ ? box_->name : name_);
    return QStringLiteral("Delete “") + what + QStringLiteral("”?");
}

QString LinkEditorState::webLink(const ReceiveBox& box)
{
    return Links::webLink(box.linkID);
}

QString LinkEditorState::code(const ReceiveBox& box)
{
    return Links::pretty(box.linkID);
}

namespace {

// Starts with its own space, so callers can append it directly; for a permanent link it is empty
// and the sentence still reads well.
QString projectPart(const ReceiveBox& box)
{
    return box.kind == ReceiveBox::Kind::project ? QStringLiteral(" for “") + box.name + QStringLiteral("”")
                                                 : QString();
}

} // namespace

QString LinkEditorState::subject(const ReceiveBox& box, const QString& name)
{
    return QStringLiteral("Send files to ") + name + projectPart(box);
}

// The web link and the code are both made from the same link ID, so the two ways in always lead to
// the same link.
QString LinkEditorState::invitation(const ReceiveBox& box, const QString& name)
{
    return QStringLiteral("You can send files to ") + name + projectPart(box)
        + QStringLiteral(" with Kestrove, straight from your computer to theirs:\n\n") + webLink(box)
        + QStringLiteral("\n\nAlready have Kestrove? Paste the code ") + code(box)
        + QStringLiteral(" into Kestrove ▸ Receive Link.");
}

void LinkEditorState::copy() const
{
    // Copies the web link, not the short code, and leaves the clipboard alone if the link is gone.
    if (const auto b = current())
        Sharing::copyText(webLink(*b));
}

void LinkEditorState::share(bool email) const
{
    const auto b = current();
    if (!b)
        return;
    const QString name = model_.displayName();
    // Only an email gets a subject; a message is sent with the invitation alone.
    Sharing::compose(email ? Sharing::Service::email : Sharing::Service::message, {},
        email ? subject(*b, name) : QString(), invitation(*b, name));
}
