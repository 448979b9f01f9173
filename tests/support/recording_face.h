#pragma once

#include "app/app_face.h"
#include "app/updater.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

namespace testsupport {

// The application's face as a test sees it: records every question, alert,
// offer and address as a whole value, and answers with what the test set.
class RecordingFace : public AppFace {
public:
    struct Shown {
        std::optional<Alert> kind; // none for a question or an offer
        QString message;
        QString informative;
        friend bool operator==(const Shown&, const Shown&) = default;
        friend void PrintTo(const Shown& s, std::ostream* os)
        {
            *os << "{" << (s.kind ? (*s.kind == Alert::news ? "news" : "failure") : "-") << ", \""
                << s.message.toStdString() << "\", \"" << s.informative.toStdString() << "\"}";
        }
    };

    bool askToQuit(const QString& message, const QString& informative) override
    {
        questions.push_back({ std::nullopt, message, informative });
        return answerQuit;
    }
    void alert(Alert kind, const QString& message, const QString& informative) override
    {
        alerts.push_back({ kind, message, informative });
    }
    Offer offerUpdate(const QString& message, const QString& informative) override
    {
        offers.push_back({ std::nullopt, message, informative });
        return answerOffer;
    }
    void openSite(const QUrl& url) override { sites << url; }

    std::vector<Shown> questions;
    std::vector<Shown> alerts; // news and failures, in the order they came
    std::vector<Shown> offers;
    QList<QUrl> sites;
    bool answerQuit = false;
    Offer answerOffer = Offer::later;
};

// The updater's side of the application: the face above, and the saves and
// quits it was asked for.
class RecordingUpdaterApp : public Updater::App {
public:
    AppFace& face() override { return recorded; }
    void save() override { ++saves; }
    void quitToInstall() override
    {
        ++quits;
        if (onQuit)
            onQuit();
    }

    RecordingFace recorded;
    int saves = 0;
    int quits = 0;
    std::function<void()> onQuit;
};

} // namespace testsupport
