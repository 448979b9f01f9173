/*
 * Checks the two rules that steer the detail area: forPane() turns the selected pane into a view
 * and an id, and rebuilds() says whether going from one such choice to another needs a new view.
 */
#include "ui/detail_choice.h"

#include <gtest/gtest.h>

using Pane = AppModel::Pane;
using View = DetailChoice::View;

TEST(DetailChoice, EverySelectionMapsToItsViewAndNoneShowsTheNewTransferForm)
{
    // One id serves every case, so only the kind of view can tell them apart. The new-transfer
    // form has no id.
    const QUuid id = QUuid::createUuid();
    struct Case {
        const char* name;
        std::optional<Pane> pane;
        DetailChoice expected;
    };
    const Case cases[] = {
        { "none", std::nullopt, { View::newTransfer, {} } },
        { "new transfer", Pane::newTransfer(), { View::newTransfer, {} } },
        { "incoming", Pane::incoming(id), { View::incoming, id } },
        { "outgoing", Pane::outgoing(id), { View::outgoing, id } },
        { "sync", Pane::sync(id), { View::sync, id } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DetailChoice::forPane(c.pane), c.expected);
    }
    // Both give equal choices, so going from one to the other counts as no change.
    EXPECT_EQ(DetailChoice::forPane(std::nullopt), DetailChoice::forPane(Pane::newTransfer()));
}

TEST(DetailChoice, OnlyAnotherReceivedTransferOrAnotherKindOfViewBuildsTheViewAfresh)
{
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    struct Case {
        const char* name;
        DetailChoice from, to;
        bool rebuilds;
    };
    // A new id forces a rebuild only for incoming transfers; outgoing and sync views are kept and
    // shown the other item. A different kind of view always rebuilds, even with the same id.
    const Case cases[] = {
        { "incoming to another incoming", { View::incoming, a }, { View::incoming, b }, true },
        { "same incoming", { View::incoming, a }, { View::incoming, a }, false },
        { "outgoing to another outgoing", { View::outgoing, a }, { View::outgoing, b }, false },
        { "sync to another sync", { View::sync, a }, { View::sync, b }, false },
        { "outgoing to incoming", { View::outgoing, a }, { View::incoming, a }, true },
        { "sync to outgoing", { View::sync, a }, { View::outgoing, a }, true },
        { "new transfer to new transfer", {}, {}, false },
        { "new transfer to sync", {}, { View::sync, a }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DetailChoice::rebuilds(c.from, c.to), c.rebuilds);
    }
}
