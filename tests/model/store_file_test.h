/*
 * Gives a store's tests a temporary home, a stopped clock and raw access to the store's bytes, so
 * a test can plant a file before a load and look at what is left after it. The deriving fixture
 * passes the file name and the time; SetUp applies them and TearDown gives the clock back.
 */
#pragma once

#include "platform/clock.h"
#include "support/test_config.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// A test home holding one JSON store file, on a clock stopped at `now`.
class StoreFileTest : public ::testing::Test {
protected:
    StoreFileTest(QString fileName, double now)
        : fileName_(std::move(fileName))
        , now_(now)
    {
    }

    void SetUp() override
    {
        testsupport::configure([this](platform::Config& c) { c.home = home.path(); });
        platform::Clock::setManual(platform::Date { now_ });
    }
    void TearDown() override { platform::Clock::useSystem(); }

    QString url() const { return home.filePath(fileName_); }
    // An absent file and an empty one both give an empty array.
    QByteArray fileBytes() const
    {
        QFile f(url());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void writeFile(const QByteArray& bytes) const
    {
        QFile f(url());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Unreadable files moved aside by the store.
    QStringList asideFiles() const { return QDir(home.path()).entryList({ fileName_ + ".unreadable-*" }, QDir::Files); }

    QTemporaryDir home;

private:
    QString fileName_;
    double now_;
};
