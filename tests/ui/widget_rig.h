/*
 * Supplies widget tests with sample transfers and a fixture that runs a real model. `incoming` and
 * `outgoing` fill plain structs by hand, so a test can pick a state without moving any data.
 * `ModelRig` sets the configuration to a temporary home before it builds the delegate and the
 * model, then links the two, and takes them down in reverse.
 */
#pragma once

#include "app/app_delegate.h"
#include "app/app_model.h"
#include "model/incoming_transfer.h"
#include "model/outgoing_transfer.h"
#include "platform/clock.h"
#include "receive/receiver.h"
#include "send/sender.h"
#include "support/test_config.h"
#include "support/wait_for.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the global namespace,
// where QString lives.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace widgets {

inline IncomingTransfer incoming(IncomingTransfer::State state, const QString& from = QStringLiteral("Bo"))
{
    IncomingTransfer t;
    t.id = QUuid::createUuid();
    t.code = QStringLiteral("ks1:x");
    t.fromName = from;
    t.project = QStringLiteral("Proofs");
    t.state = state;
    // Keeps the flag in step with the state: false for needsAccept, true for the others.
    t.accepted = state != IncomingTransfer::State::needsAccept;
    t.totalBytes = 4'000'000;
    t.receivedBytes = 1'000'000;
    t.added = platform::Date { 1'700'000'000 };
    return t;
}

inline OutgoingTransfer outgoing(const QString& project, OutgoingTransfer::State state)
{
    OutgoingTransfer t;
    t.id = QUuid::createUuid();
    t.linkID = QStringLiteral("ABCDEFGHJKMN");
    t.secret = QStringLiteral("MDLvPcS7Lhv6ZTFgE7GzHw==");
    t.fromName = QStringLiteral("Ann");
    t.project = project;
    t.files = { FileEntry { 0, QStringLiteral("a.pdf"), 2'000'000 } };
    t.state = state;
    t.sentBytes = 500'000;
    return t;
}

// A real model in a private test home, and the delegate over it, as the
// application makes them.
class ModelRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::configure([this](platform::Config& c) {
            c.home = home.path();
            c.port = QStringLiteral("0");
        });
        delegate = std::make_unique<AppDelegate>();
        model = std::make_unique<AppModel>();
        delegate->setModel(model.get());
    }
    void TearDown() override
    {
        // Windows close first, while the model and delegate they may use still exist.
        for (QWidget* w : QApplication::topLevelWidgets())
            w->close();
        model.reset();
        delegate.reset();
    }

    // Declared first, so destroyed last: the directory outlives both objects below.
    QTemporaryDir home;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<AppModel> model;
};

// Every widget under `root` of type T.
template <typename T> std::vector<T*> all(QWidget* root)
{
    // findChildren searches all depths but leaves out `root` itself, even when it is a T.
    std::vector<T*> out;
    for (T* w : root->findChildren<T*>())
        out.push_back(w);
    return out;
}

} // namespace widgets
