// The settings window: its rules headless and its tabs offscreen over a real
// model.
#include "app/app_model.h"
#include "app/branding.h"
#include "app/login_item.h"
#include "cloud/cloud_account.h"
#include "e2e/kestrove_process.h"
#include "model/format.h"
#include "model/prefs.h"
#include "net/connection_router.h"
#include "net/port_mapper.h"
#include "platform/user_defaults.h"
#include "send/sender.h"
#include "service/account.h"
#include "support/dead_port.h"
#include "support/wait_for.h"
#include "ui/choosers.h"
#include "ui/settings_rules.h"
#include "ui/settings_view.h"
#include "ui/theme.h"
#include "ui/widget_rig.h"

#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

using testsupport::waitFor;
namespace R = SettingsRules;

// Parsing takes the whole range from 0 to 65535, 0 included; whether the application may use a
// port is a separate rule, tested next. One sign is allowed, so "-0" is 0 while "-5" is out of
// range. A leading zero does not mean octal: "080" is 80. Spaces are not trimmed, and a number too
// long for 64 bits has to fail and not wrap round.
TEST(SettingsRules, PortParsing)
{
    struct Case {
        QString text;
        std::optional<quint16> port;
    };
    const Case cases[] = {
        { "9000", 9000 },
        { "+9001", 9001 },
        { "0", 0 },
        { "-0", 0 },
        { "65535", 65535 },
        { "080", 80 },
        { "-5", std::nullopt },
        { "65536", std::nullopt },
        { "70000", std::nullopt },
        { " 9000", std::nullopt },
        { "9000 ", std::nullopt },
        { "9000a", std::nullopt },
        { "++9000", std::nullopt },
        { "+", std::nullopt },
        { "", std::nullopt },
        { "١٢٣٤", std::nullopt }, // digits of another script
        { "99999999999999999999", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(R::parsePort(c.text), c.port);
    }
}

TEST(SettingsRules, ApplyOnlyForAChangedPortTheApplicationUses)
{
    struct Case {
        QString text;
        bool enabled;
    };
    const Case cases[] = {
        { "8460", false }, // unchanged
        { "9000", true },
        { "+9001", true },
        { "1024", true },
        { "1023", false }, // below 1024: never taken
        { "80", false },
        { "0", false },
        { "", false },
        { " 9000", false },
        { "70000", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // The second argument is the port in use, so "8460" changes nothing and is refused.
        // "+9001" passes because the parsed number is compared, and " 9000" fails because it does
        // not parse.
        EXPECT_EQ(R::canApply(c.text, 8460), c.enabled);
    }
}

TEST(SettingsRules, ApplyingStoresListensAndMapsInThatOrder)
{
    // Each step writes its name and argument here in place of the real work, so one list shows the
    // order, the number of calls and the port passed on. "+9000" must reach the store and map
    // steps as the number 9000.
    QStringList done;
    const R::PortSteps steps {
        [&](quint16 p) { done << QStringLiteral("store %1").arg(p); },
        [&] { done << QStringLiteral("listen"); },
        [&](quint16 p) { done << QStringLiteral("map %1").arg(p); },
    };
    EXPECT_TRUE(R::applyPort(QStringLiteral("+9000"), 8460, steps));
    EXPECT_EQ(done, (QStringList { "store 9000", "listen", "map 9000" }));
    done.clear();
    // One text for each reason to refuse: below 1024, unchanged, not a number, empty. The list is
    // checked after the loop, so a step run by any of them would show.
    for (const char* ignored : { "80", "8460", "x", "" })
        EXPECT_FALSE(R::applyPort(QString::fromLatin1(ignored), 8460, steps));
    EXPECT_TRUE(done.isEmpty());
}

TEST(SettingsRules, StatusTextSymbolAndColourByReachability)
{
    using Reach = PortMapper::Reachability;
    struct Case {
        Reach reach;
        const char* text;
        bool good;
    };
    const Case cases[] = {
        { Reach::checking, "Checking your connection…", false },
        { Reach::ready, "Ready — other computers can connect to this one directly", true },
        { Reach::confirmed, "Working — a computer outside your network connected directly", true },
        { Reach::notOpened, "Your router didn’t open Kestrove’s port", false },
        { Reach::doubleRouter, "There are two routers between this computer and the internet", false },
        { Reach::providerShared, "Your internet provider shares your internet address", false },
        { Reach::firewall, "This computer’s firewall is blocking Kestrove", false },
        { Reach::offline, "Not connected to the internet", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const R::Status s = R::status(c.reach);
        EXPECT_EQ(s.text, QString::fromUtf8(c.text));
        EXPECT_EQ(s.good, c.good);
        // The symbol follows from good alone. Checking counts as not good, so it has the warning
        // triangle although nothing has failed yet.
        EXPECT_EQ(s.symbol, c.good ? "checkmark.circle.fill" : "exclamationmark.triangle.fill");
    }
}

namespace {

// Builds a transfer whose cloud copy has just the given marks. A missing value for deleted is a
// third state beside true and false, and the tests below need all three.
OutgoingTransfer onCloud(std::vector<qint64> sizes, bool uploaded, bool manifest, std::optional<bool> deleted,
    std::optional<QString> hostedBy = std::nullopt)
{
    OutgoingTransfer t = widgets::outgoing(QStringLiteral("P"), OutgoingTransfer::State::waiting);
    t.files.clear();
    // The index is taken before the entry is added, so sizes 1000 and 2000 become f0 and f1 with
    // ids 0 and 1.
    for (qint64 s : sizes)
        t.files.push_back(FileEntry { qint64(t.files.size()), QStringLiteral("f%1").arg(t.files.size()), s });
    CloudCopy copy;
    if (uploaded)
        copy.uploadedAt = platform::Date { 1'700'000'000 };
    if (manifest)
        copy.manifest = QStringLiteral("m");
    copy.deleted = deleted;
    copy.hostedBy = hostedBy;
    t.cloud = copy;
    return t;
}

} // namespace

TEST(SettingsRules, OnCloudCountsOnlyThisComputersUploadedCopies)
{
    OutgoingTransfer plain = widgets::outgoing(QStringLiteral("P"), OutgoingTransfer::State::waiting);
    // With nothing counted there is no text at all, not "0 packages". R::onCloud is the rule under
    // test; the unqualified onCloud is the helper above.
    EXPECT_FALSE(R::onCloudText(R::onCloud({ plain })));

    const OutgoingTransfer two = onCloud({ 1000, 2000 }, true, true, std::nullopt);
    const auto one = R::onCloud({ plain, two });
    EXPECT_EQ(one.packages, 1);
    EXPECT_EQ(one.bytes, 3000);
    EXPECT_EQ(R::onCloudText(one), QStringLiteral("1 package, ") + Format::byteCount(3000));

    const std::vector<OutgoingTransfer> notCounted = {
        onCloud({ 5 }, false, true, std::nullopt), // upload not finished
        onCloud({ 5 }, true, false, std::nullopt), // no manifest
        onCloud({ 5 }, true, true, true), // deleted
        // Uploaded into someone else's cloud through their receiving link.
        onCloud({ 5 }, true, true, std::nullopt, QStringLiteral("Bo")),
    };
    // Each transfer goes in beside one that counts, so a result of 1 means that the other was left
    // out.
    for (const auto& t : notCounted)
        EXPECT_EQ(R::onCloud({ two, t }).packages, 1);
    // Deleted set to false counts just as a missing value does: 3000 bytes and 1 byte make 3001.
    EXPECT_EQ(R::onCloudText(R::onCloud({ two, onCloud({ 1 }, true, true, false) })),
        QStringLiteral("2 packages, ") + Format::byteCount(3001));
}

namespace {

class SettingsTest : public widgets::ModelRig {
protected:
    void SetUp() override
    {
        // Set before the rig starts, so that what the tests store under the configuration
        // directory lands in the temporary home and not in the user's own.
        qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath(QStringLiteral("config")).toUtf8());
        widgets::ModelRig::SetUp();
    }
    void TearDown() override
    {
        // The choosers are shared by the whole process, and the functions set by a test hold
        // references to its local variables, which are gone by now. An empty function takes them
        // out before the next test.
        Choosers::setFolder({});
        Choosers::setPicture({});
        widgets::ModelRig::TearDown();
        qunsetenv("XDG_CONFIG_HOME");
    }
};

} // namespace

TEST_F(SettingsTest, KeepDaysStartAt15BelowOneClampAndRepublish)
{
    struct Case {
        QVariant stored;
        int shown;
    };
    // Reading and writing treat small numbers differently. A stored 0 or -4 reads as the default
    // 15, while setKeepDays(0) further down stores 1. An invalid QVariant stands for a key that
    // was never stored.
    const Case cases[] = { { QVariant(), 15 }, { 0, 15 }, { -4, 15 }, { 1, 1 }, { 30, 30 }, { 365, 365 } };
    for (const Case& c : cases) {
        if (c.stored.isValid())
            platform::UserDefaults::setValue(R::keepDaysKey, c.stored);
        else
            platform::UserDefaults::remove(R::keepDaysKey);
        EXPECT_EQ(R::keepDays(), c.shown) << c.stored.toString().toStdString();
    }
    // Creating the tab stores nothing.
    platform::UserDefaults::setValue(R::keepDaysKey, 0);
    // The stored 0 is shown as 15 but must still be 0 afterwards. A tab that wrote its first value
    // back would turn a default into a choice.
    CloudSettings tab(*model);
    EXPECT_EQ(tab.keepDaysBox()->value(), 15);
    // The number shows once, in the stepper's field.
    EXPECT_EQ(tab.keepDaysBox()->text(), QStringLiteral("15 days"));
    for (QLabel* label : tab.findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains(QStringLiteral("15"))) << label->text().toStdString();
    EXPECT_EQ(platform::UserDefaults::value(R::keepDaysKey).toInt(), 0);

    int republished = 0;
    // A number out of range is clamped and stored, not refused, and the callback runs each time: 0
    // becomes 1, 400 becomes 365, and the count is 2.
    R::setKeepDays(0, [&] { ++republished; });
    EXPECT_EQ(platform::UserDefaults::value(R::keepDaysKey).toInt(), 1);
    R::setKeepDays(400, [&] { ++republished; });
    EXPECT_EQ(platform::UserDefaults::value(R::keepDaysKey).toInt(), 365);
    EXPECT_EQ(republished, 2);

    // The stepper stops at its bounds; each move stores.
    tab.keepDaysBox()->setValue(1);
    EXPECT_EQ(tab.keepDaysBox()->text(), QStringLiteral("1 day"));
    EXPECT_EQ(platform::UserDefaults::value(R::keepDaysKey).toInt(), 1);
    // One step past the lower end must change nothing; the same is tried at 365 below.
    tab.keepDaysBox()->stepDown();
    EXPECT_EQ(tab.keepDaysBox()->value(), 1);
    tab.keepDaysBox()->setValue(365);
    tab.keepDaysBox()->stepUp();
    EXPECT_EQ(platform::UserDefaults::value(R::keepDaysKey).toInt(), 365);
}

TEST_F(SettingsTest, OnCloudRowAppearsWithAnUploadedPackage)
{
    CloudSettings tab(*model);
    tab.show();
    // The label does not exist while nothing is in the cloud, so null is expected here, not a
    // hidden widget. It has to be fetched again after refresh().
    EXPECT_EQ(tab.onCloudLabel(), nullptr);
    model->sender()->setTransfers({ onCloud({ 1000, 2000 }, true, true, std::nullopt) });
    tab.refresh();
    ASSERT_NE(tab.onCloudLabel(), nullptr);
    EXPECT_EQ(tab.onCloudLabel()->text(), QStringLiteral("1 package, ") + Format::byteCount(3000));
}

TEST_F(SettingsTest, CloudRowsComingSoonConnectAndError)
{
    // No application key for Dropbox: coming soon. A client id for Google
    // offers Connect….
    platform::UserDefaults::setValue(QStringLiteral("kestrove.googleClientID"), QStringLiteral("client"));
    CloudSettings tab(*model);
    tab.show();
    // Both helpers look the widget up by object name on each call, so no pointer is kept across a
    // refresh. Row 0 is Google and row 1 is Dropbox.
    auto status = [&](int i) { return tab.row(i)->findChild<QLabel*>(QStringLiteral("status")); };
    auto button = [&](int i) { return tab.row(i)->findChild<QPushButton*>(QStringLiteral("button")); };
    EXPECT_TRUE(button(0)->isVisible());
    EXPECT_EQ(button(0)->text(), QStringLiteral("Connect…"));
    EXPECT_FALSE(button(1)->isVisible());
    EXPECT_EQ(status(1)->text(), QStringLiteral("Coming soon"));

    R::CloudRow r = R::cloudRow(model->cloud()->test());
    EXPECT_EQ(r.title, QStringLiteral("Test Cloud"));

    // A failing sign-in shows its error in red under the row.
    model->cloud()->dropbox().signIn();
    tab.refresh();
    auto* error = tab.row(1)->findChild<QLabel*>(QStringLiteral("error"));
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), model->cloud()->dropbox().lastError().value_or(QString()));
}

TEST_F(SettingsTest, ConnectionTabAppliesAPortByButtonAndOnLeaving)
{
    // A real listener on a stored port rather than the test's port 0.
    widgets::ModelRig::TearDown();
    qunsetenv("KESTROVE_PORT");
    qputenv("KESTROVE_HOME", home.path().toUtf8());
    // Each port kept from anyone else until the listener has it.
    const e2e::PortHold firstHold, secondHold, thirdHold;
    const quint16 first = firstHold.port(), second = secondHold.port(), third = thirdHold.port();
    // A port of 0 would mean that a hold got none, and the rest would then compare against nothing
    // useful.
    ASSERT_TRUE(first && second && third);
    // Has to be stored before the model is created, since the new model's listener is expected on
    // this port from the start.
    platform::UserDefaults::setValue(Prefs::portKey, int(first));
    model = std::make_unique<AppModel>();
    // Declared after the model is made and watching from then on, so the passes that the last wait
    // counts are not missed.
    QSignalSpy passes(model->portMapper(), &PortMapper::passFinished);
    ASSERT_TRUE(waitFor([&] { return model->router()->port() == first; }));

    SettingsView view(*model);
    view.show();
    view.tabs()->setCurrentIndex(SettingsView::connection);
    ConnectionSettings* tab = view.connectionTab();
    EXPECT_EQ(tab->portField()->text(), QString::number(first));
    EXPECT_FALSE(tab->applyButton()->isEnabled());

    tab->portField()->setText(QStringLiteral("80"));
    EXPECT_FALSE(tab->applyButton()->isEnabled());
    // Calling applyPort() directly skips the disabled button, so the rule itself must refuse 80
    // and leave the stored port alone.
    EXPECT_FALSE(tab->applyPort());
    EXPECT_EQ(Prefs::port(), first);

    tab->portField()->setText(QString::number(second));
    ASSERT_TRUE(tab->applyButton()->isEnabled());
    QTest::mouseClick(tab->applyButton(), Qt::LeftButton);
    // The stored port and the mapper's port have changed by the time the click returns, so they
    // are checked at once. The listener may move later, so the router's port is waited for.
    EXPECT_EQ(Prefs::port(), second);
    EXPECT_EQ(model->portMapper()->port(), second);
    ASSERT_TRUE(waitFor([&] { return model->router()->port() == second; }));
    EXPECT_FALSE(tab->applyButton()->isEnabled());

    // Typed, then another tab chosen: applied as "Apply" would.
    tab->portField()->setText(QString::number(third));
    view.tabs()->setCurrentIndex(SettingsView::cloud);
    EXPECT_EQ(Prefs::port(), third);
    EXPECT_EQ(model->portMapper()->port(), third);
    ASSERT_TRUE(waitFor([&] { return model->router()->port() == third; }));
    view.close();
    // A new tab shows the stored port again.
    ConnectionSettings fresh(*model);
    EXPECT_EQ(fresh.portField()->text(), QString::number(third));
    // The checks the new ports began end before the model goes.
    ASSERT_TRUE(waitFor([&] { return passes.count() >= 2; }, 120000));
}

TEST_F(SettingsTest, StatusRowShowsAdviceAndTheListenerProblemOnlyWhenThere)
{
    ConnectionSettings tab(*model);
    tab.show();
    // The reachability depends on the machine and its network, so the test asks the model for it
    // and expects the row to agree, whatever it is.
    const R::Status s = R::status(model->portMapper()->reachability());
    EXPECT_EQ(tab.statusLabel()->text(), s.text);
    EXPECT_EQ(tab.statusSymbol()->property("symbol").toString(), s.symbol);
    EXPECT_EQ(tab.statusLabel()->palette().color(QPalette::WindowText), s.good ? Theme::green() : Theme::orange());
    EXPECT_EQ(tab.adviceLabel()->isVisible(), !model->portMapper()->advice().isEmpty());
    EXPECT_EQ(tab.detailLabel()->text(), model->portMapper()->status());
    EXPECT_FALSE(tab.problemLabel()->isVisible());
}

TEST_F(SettingsTest, ReceivingTabStoresEachChoiceAtOnce)
{
    QTemporaryDir chosen;
    ReceivingSettings tab(*model);
    tab.show();
    tab.askBox()->click();
    EXPECT_EQ(platform::UserDefaults::value(QStringLiteral("kestrove.askWhere")), QVariant(true));
    // Read before the click, so the test expects a change from whichever state it finds.
    const bool login = tab.atLoginBox()->isChecked();
    tab.atLoginBox()->click();
    EXPECT_EQ(LoginItem::isOn(), !login);

    // Cancelled: nothing changes.
    const QString before = Prefs::receiveFolder();
    // An empty optional is how a chooser reports that the user cancelled.
    Choosers::setFolder([](QWidget*, const QString&, const QString&) { return std::optional<QString>(); });
    tab.changeButton()->click();
    EXPECT_EQ(Prefs::receiveFolder(), before);

    const QString inHome = QDir::homePath() + QStringLiteral("/Incoming Files");
    Choosers::setFolder([&](QWidget*, const QString&, const QString& start) {
        // The dialog must start in the folder now in use, which is still the old one after the
        // cancelled choice.
        EXPECT_EQ(start, before);
        return std::optional<QString>(inHome);
    });
    tab.changeButton()->click();
    EXPECT_EQ(Prefs::receiveFolder(), inHome);
    // The path lies below the home directory, so the tooltip is expected to shorten that part to
    // "~".
    EXPECT_EQ(tab.folderLabel()->toolTip().contains(QStringLiteral("~/Incoming Files")), true);
}

TEST_F(SettingsTest, ALogoThatIsNoPictureShowsTheErrorAndKeepsTheOldLogo)
{
    QTemporaryDir files;
    QImage red(40, 20, QImage::Format_ARGB32);
    red.fill(Qt::red);
    const QString good = files.filePath(QStringLiteral("logo.png"));
    ASSERT_TRUE(red.save(good));
    const QString bad = files.filePath(QStringLiteral("notes.png"));
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file has a picture's name but holds text, so it must be refused for its content and not
    // its extension.
    f.write("not a picture");
    f.close();

    LogoSettings tab(*model);
    tab.show();
    EXPECT_EQ(tab.chooseButton()->text(), QStringLiteral("Add Your Company Logo…"));
    EXPECT_FALSE(tab.removeButton()->isVisible());

    // The chooser below captures this by reference, so changing it decides what the next click
    // picks without setting a new chooser.
    QString next = good;
    Choosers::setPicture([&](QWidget*, const QString& prompt) {
        EXPECT_EQ(prompt, QStringLiteral("Use as Logo"));
        return std::optional<QString>(next);
    });
    tab.chooseButton()->click();
    ASSERT_FALSE(model->logo().isNull());
    EXPECT_EQ(model->logo().size(), QSize(40, 20));
    EXPECT_EQ(tab.chooseButton()->text(), QStringLiteral("Change…"));
    EXPECT_TRUE(tab.removeButton()->isVisible());
    EXPECT_FALSE(tab.problemLabel()->isVisible());
    // The picture box sits level with its buttons, at the top of the row,
    // also in a tab taller than its content.
    tab.resize(560, 480);
    // Both positions are mapped to the tab, because y() alone is relative to each widget's own
    // parent. The layout may settle only when events run after the resize, hence the wait.
    EXPECT_TRUE(waitFor([&] {
        return tab.picture()->mapTo(&tab, QPoint()).y() == tab.chooseButton()->mapTo(&tab, QPoint()).y();
    })) << tab.picture()->mapTo(&tab, QPoint()).y()
        << " " << tab.chooseButton()->mapTo(&tab, QPoint()).y();

    next = bad;
    tab.chooseButton()->click();
    EXPECT_TRUE(tab.problemLabel()->isVisible());
    EXPECT_EQ(tab.problemLabel()->text(), QStringLiteral("That file isn’t a picture Kestrove can read."));
    // The refused file must change neither the logo in the model nor the stored one, so both keep
    // the 40 by 20 size of the first picture.
    EXPECT_EQ(model->logo().size(), QSize(40, 20));
    EXPECT_EQ(Branding::own().size(), QSize(40, 20));

    // The next good choice clears the error; Remove goes back to adding.
    next = good;
    tab.chooseButton()->click();
    EXPECT_FALSE(tab.problemLabel()->isVisible());
    tab.removeButton()->click();
    // Remove has to clear the model's logo and the stored one, or the old picture could come back.
    EXPECT_TRUE(model->logo().isNull());
    EXPECT_TRUE(Branding::own().isNull());
    EXPECT_EQ(tab.chooseButton()->text(), QStringLiteral("Add Your Company Logo…"));
    EXPECT_FALSE(tab.removeButton()->isVisible());
}

TEST_F(SettingsTest, AccountTabCompanyAndSignedOutText)
{
    AccountSettings tab(*model);
    tab.show();
    QTest::keyClicks(tab.companyField(), QStringLiteral("Acme"));
    // Nothing is pressed after typing: the keystrokes alone have to store the name.
    EXPECT_EQ(platform::UserDefaults::string(R::companyKey), QStringLiteral("Acme"));
    // An assertion, because the label and the hidden button below are right only for someone
    // signed out.
    ASSERT_EQ(model->account()->stage(), Account::Stage::signedOut);
    EXPECT_TRUE(tab.signedOutLabel()->isVisible());
    EXPECT_FALSE(tab.signOutButton()->isVisible());
}

TEST_F(SettingsTest, WindowHasFiveTabsAndOpensOnTheFirst)
{
    SettingsView view(*model);
    // Checked before the loop, which reads exactly five labels. The order matters beyond looks,
    // since callers select a tab by an index such as SettingsView::cloud.
    ASSERT_EQ(view.tabs()->count(), 5);
    QStringList labels;
    for (int i = 0; i < 5; ++i)
        labels << view.tabs()->tabText(i);
    EXPECT_EQ(labels, (QStringList { "Receiving", "Connection", "Cloud", "Logo", "Account" }));
    EXPECT_EQ(view.tabs()->currentIndex(), 0);
    EXPECT_EQ(view.width(), 560);
}
