#pragma once

#include "e2e/kestrove_process.h"
#include "support/linkd_process.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace e2e {

// Two computers, the link service and the test cloud: the folders their
// processes share and the file a sender writes its code to. A test writes
// its package below root in its own SetUp, after this one.
class CloudFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(linkd.start()) << linkd.log().toStdString();
        codeFile = root.path() + QStringLiteral("/code.txt");
    }

    // A process of the test account `uid` that keeps its cloud copies with
    // the test provider and finds links through the link service.
    std::unique_ptr<KestroveProcess> cloudInstance(const QString& home, const QString& uid)
    {
        auto p = std::make_unique<KestroveProcess>(home);
        linkd.addTo(p->environment());
        useTestCloud(*p, uid, callbacks.path(), cloud.path());
        return p;
    }

    testsupport::LinkdProcess linkd;
    QTemporaryDir root, senderHome, receiverHome, out, callbacks, cloud;
    QString codeFile;
};

} // namespace e2e
