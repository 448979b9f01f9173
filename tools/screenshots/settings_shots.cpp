// Shots of the settings window, one per tab.
#include "app/app_model.h"
#include "net/connection_router.h"
#include "platform/keychain.h"
#include "platform/user_defaults.h"
#include "send/sender.h"
#include "shots.h"
#include "ui/settings_view.h"

#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QTabWidget>

namespace {

const Shots::Add settings(QStringLiteral("settings"), [](AppModel& model, Shots::Out& out) {
    platform::UserDefaults::setValue(QStringLiteral("kestrove.googleClientID"), QStringLiteral("shots"));
    platform::UserDefaults::setValue(QStringLiteral("kestrove.cloudKeepDays"), 30);
    // One package on the cloud.
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = QStringLiteral("ABCDEFGHJKMN");
    t.project = QStringLiteral("Spring Campaign");
    t.files = { FileEntry { 0, QStringLiteral("cut.mov"), 1'800'000'000 } };
    CloudCopy copy;
    copy.uploadedAt = platform::Date { 1'700'000'000 };
    copy.manifest = QStringLiteral("m");
    t.cloud = copy;
    model.sender()->setTransfers({ t });
    // A logo.
    QImage logo(220, 90, QImage::Format_ARGB32);
    logo.fill(Qt::transparent);
    {
        QPainter p(&logo);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(64, 160, 255));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRect(4, 10, 70, 70));
        p.setPen(Qt::white);
        QFont f = p.font();
        f.setPixelSize(40);
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRect(84, 0, 136, 90), Qt::AlignVCenter, QStringLiteral("ACME"));
    }
    model.setLogo(logo);
    platform::UserDefaults::setValue(QStringLiteral("kestrove.company"), QStringLiteral("Acme Films"));

    // The tool's model listens on a port the system picked (each shot asks
    // for port 0, so shots never clash with a running Kestrove); the
    // Connection tab shows that port, the one really open, not the 0 asked for.
    if (const quint16 listening = model.router() ? model.router()->port() : 0)
        qputenv("KESTROVE_PORT", QByteArray::number(listening));

    SettingsView view(model);
    const char* names[] = { "receiving", "connection", "cloud", "logo", "account" };
    for (int i = 0; i < 5; ++i) {
        view.tabs()->setCurrentIndex(i);
        view.adjustSize();
        out.save(&view, QString::fromLatin1(names[i]));
    }
    view.tabs()->setCurrentIndex(SettingsView::logo);
    model.setLogo(QImage());
    out.save(&view, QStringLiteral("logo-none"));
});

} // namespace
