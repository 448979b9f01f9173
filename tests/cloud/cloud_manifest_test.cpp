/*
 * Checks that a cloud manifest survives sealing, opening and its JSON form, and that damaged or
 * inconsistent ones are turned away. Almost everything starts from the one manifest made by
 * sample(), either unchanged or with a single thing altered. The golden test also compares it with
 * two stored files, so sample(), goldenKey() and those files have to change together. Decoding and
 * use are separate gates: fromJson() judges the shape of the JSON, usable() whether the lists fit
 * the header.
 */
#include "cloud/cloud_manifest.h"
#include "cloud/cloud_seal.h"
#include "platform/wire_json.h"

#include <QFile>
#include <gtest/gtest.h>

namespace {

// A fixed key, because the stored object can be opened only with the key that sealed it.
SymmetricKey goldenKey()
{
    return WireCrypto::key(QByteArray(16, 'g'));
}

// The directory is a string literal set at compile time, joined to the slash by the compiler.
QString goldenPath(const QString& name)
{
    return QStringLiteral(KESTROVE_CLOUD_GOLDEN_DIR "/") + name;
}

// A file that cannot be opened gives the same empty array as an empty file, so the golden test
// asserts that the JSON is not empty before using it.
QByteArray readGolden(const QString& name)
{
    QFile f(goldenPath(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Chosen to cover awkward values: an empty file, a name outside ASCII, a fraction of a second and
// binary data. Changing any of them changes the JSON that the golden test expects.
CloudManifest sample()
{
    CloudManifest m;
    m.header.transferID = QUuid("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}");
    m.header.fromName = QStringLiteral("Ann Ökland");
    m.header.company = QStringLiteral("Studio");
    m.header.fromEmail = QStringLiteral("ann@example.com");
    m.header.project = QStringLiteral("Spring");
    m.header.details = QStringLiteral("two files");
    m.header.files
        = { FileEntry { 0, QStringLiteral("a/empty.txt"), 0 }, FileEntry { 1, QStringLiteral("b.bin"), 40 } };
    // Half a second has an exact binary form, so the date can be compared for equality after a
    // round trip.
    m.header.created = platform::Date { 1700000000.5 };
    // The first byte is not valid UTF-8 by itself, so the logo has to be encoded to get through
    // JSON unharmed.
    m.header.logo = QByteArray("\x89PNG", 4);
    // The outer list runs parallel to header.files: the empty file has no parts, the second file
    // has two.
    m.parts = std::vector<QStringList> { {}, { QStringLiteral("/t/part-1-0"), QStringLiteral("/t/part-1-1") } };
    m.y = 2;
    return m;
}

TEST(CloudManifest, SealsAndOpensUnderTheTransferKey)
{
    const CloudManifest m = sample();
    const auto object = m.seal(goldenKey());
    ASSERT_TRUE(object);
    EXPECT_EQ(CloudManifest::open(*object, goldenKey()), m);
    // A wrong key, like the missing byte in the next check, gives an empty result and not an
    // exception.
    EXPECT_EQ(CloudManifest::open(*object, WireCrypto::key(QByteArray(16, 'h'))), std::nullopt);
    EXPECT_EQ(CloudManifest::open(object->chopped(1), goldenKey()), std::nullopt);
    // The manifest label, not a piece's, is what it opens with.
    EXPECT_TRUE(CloudSeal::open(*object, goldenKey(), CloudSeal::manifestAAD()));
    // The key is right here and only the label differs, so a manifest cannot be taken for piece 0
    // of file 0.
    EXPECT_FALSE(CloudSeal::open(*object, goldenKey(), CloudSeal::aad(0, 0)));
}

// The manifest object of an earlier build: one box whose plaintext is the
// compact JSON kept beside it.
TEST(CloudManifest, GoldenObjectOpensToTheKeptJson)
{
    const CloudManifest m = sample();
    // With the variable set, the files are first rewritten from the current code. The checks below
    // then compare the code with its own fresh output, so such a run says nothing about older
    // objects.
    if (qEnvironmentVariableIsSet("KESTROVE_WRITE_CLOUD_GOLDEN")) {
        // Both files are closed at the end of this block, which puts their contents on disk before
        // they are read back.
        QFile json(goldenPath("manifest.json"));
        ASSERT_TRUE(json.open(QIODevice::WriteOnly));
        json.write(wirejson::encode(m.toJson()));
        QFile box(goldenPath("manifest.ksc"));
        ASSERT_TRUE(box.open(QIODevice::WriteOnly));
        box.write(*m.seal(goldenKey()));
    }
    const QByteArray json = readGolden("manifest.json");
    const QByteArray object = readGolden("manifest.ksc");
    ASSERT_FALSE(json.isEmpty());
    // One box adds 28 bytes to its plaintext; a second box would make it 56.
    EXPECT_EQ(object.size(), json.size() + 28);
    EXPECT_EQ(CloudSeal::open(object, goldenKey(), CloudSeal::manifestAAD()), json);
    EXPECT_EQ(CloudManifest::open(object, goldenKey()), m);
    // The opposite direction to the line above: today's encoder must produce the stored bytes
    // exactly, so a renamed key or a changed number format shows up here.
    EXPECT_EQ(wirejson::encode(m.toJson()), json);
}

TEST(CloudManifest, WritesEveryKeyAndDecodesStrictly)
{
    const QJsonObject o = sample().toJson();
    // QJsonObject returns its keys sorted, hence the alphabetical list.
    EXPECT_EQ(o.keys(), QStringList({ "files", "header", "parts", "y" }));
    // The sample leaves files unset, yet the key is written with an empty array. Decoding depends
    // on that, since a missing files key is refused.
    EXPECT_EQ(o.value("files").toArray().size(), 0);

    struct Case {
        const char* name;
        QStringList remove;
        bool decodes;
    };
    const std::vector<Case> cases {
        { "whole", {}, true },
        { "no parts or y (older copy)", { "parts", "y" }, true },
        { "no header", { "header" }, false },
        { "no files", { "files" }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject json = o;
        for (const auto& k : c.remove)
            json.remove(k);
        EXPECT_EQ(CloudManifest::fromJson(json).has_value(), c.decodes);
    }
    QJsonObject badHeader = o;
    QJsonObject h = badHeader["header"].toObject();
    h.remove("transferID");
    // toObject() returned a copy, so the edited header has to be put back.
    badHeader["header"] = h;
    EXPECT_FALSE(CloudManifest::fromJson(badHeader));
    QJsonObject badParts = o;
    // The entries should be lists of strings. Numbers in their place make the whole manifest fail
    // instead of being skipped.
    badParts["parts"] = QJsonArray { 1, 2 };
    EXPECT_FALSE(CloudManifest::fromJson(badParts));
}

TEST(CloudManifest, ReadersTakeOnlyOneEntryPerFileAndPositivePiecesPerPart)
{
    struct Case {
        const char* name;
        std::function<void(CloudManifest&)> change;
        bool usable;
    };
    // The sample has two files, so two entries are needed: removing one leaves 1, adding one makes
    // 3, and both are refused. Once parts is unset, files is counted in its place, and again two
    // pass and one does not.
    const std::vector<Case> cases {
        { "as written", [](CloudManifest&) {}, true },
        { "one parts entry fewer", [](CloudManifest& m) { m.parts->pop_back(); }, false },
        { "one parts entry more", [](CloudManifest& m) { m.parts->push_back({}); }, false },
        { "zero pieces per part", [](CloudManifest& m) { m.y = 0; }, false },
        { "negative pieces per part", [](CloudManifest& m) { m.y = -3; }, false },
        { "no y", [](CloudManifest& m) { m.y.reset(); }, true },
        { "files instead of parts",
            [](CloudManifest& m) {
                m.parts.reset();
                m.files = { "/t/a", "/t/b" };
            },
            true },
        { "files instead of parts, one short",
            [](CloudManifest& m) {
                m.parts.reset();
                m.files = { "/t/a" };
            },
            false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sample for each row, so that one row's change does not carry over to the next.
        CloudManifest m = sample();
        c.change(m);
        EXPECT_EQ(m.usable(), c.usable);
    }
}

} // namespace
