/*
 * Pins down the byte form of a message: one kind byte, a 4-byte big-endian header length, the JSON
 * header, and the payload as whatever is left. Parsing is checked against short and inconsistent
 * input, which must give no message instead of a wrong one. Header records are written to JSON
 * when a message is built and read back by decode(), which gives nothing when the JSON doesn't fit
 * the record. The diagnostics of that last step are read from a second run of this same test
 * program.
 */
#include "net/wire_message.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>
#include <limits>

namespace {

// Takes ints so that values such as 0xff and characters such as '{' can stand in one list without
// a narrowing error. Zero bytes are kept, as no string literal is involved.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// A record whose only field may be non-finite, to see what travels then.
struct RateHeader {
    double rate = 0;
    QJsonObject toJson() const { return JsonWriter().put("rate", rate).object(); }
};

} // namespace

TEST(WireKind, BytesOneToTwentyOneAreTheKinds)
{
    EXPECT_EQ(rawValue(WireKind::hello), 1);
    EXPECT_EQ(rawValue(WireKind::error), 12);
    EXPECT_EQ(rawValue(WireKind::dropHello), 20);
    EXPECT_EQ(rawValue(WireKind::syncPair), 21);
    // Goes through the whole byte range, so a kind added or removed without changing the limit
    // here fails the test.
    for (int b = 0; b <= 255; ++b) {
        const auto kind = wireKind(quint8(b));
        EXPECT_EQ(kind.has_value(), b >= 1 && b <= 21) << b;
        if (kind) {
            EXPECT_EQ(rawValue(*kind), b);
        }
    }
    EXPECT_STREQ(caseName(WireKind::dialBack), "dialBack");
    EXPECT_STREQ(caseName(WireKind::syncPiece), "syncPiece");
}

TEST(WireMessage, PlaintextLayoutAndParseRoundTrip)
{
    // The explicit 9 keeps the payload's leading zero byte, at which a plain literal would end.
    const WireMessage m(WireKind::piece, QByteArray(R"({"file":1,"index":2})"), QByteArray("\x00\x01payload", 9));
    const QByteArray plain = m.plaintext();
    EXPECT_EQ(plain.size(), m.plaintextSize());
    // Kind 6, then the header length 20 with its highest byte first. The payload therefore starts
    // at 5 + 20 = 25, and it has no length of its own.
    EXPECT_EQ(plain.left(5), bytes({ 6, 0, 0, 0, 20 }));
    EXPECT_EQ(plain.mid(5, 20), m.header);
    EXPECT_EQ(plain.mid(25), m.payload);
    EXPECT_EQ(WireMessage::parse(plain), m);

    // Positions count from the view's first byte, wherever it was cut from.
    const QByteArray framed = QByteArray("junk") + plain;
    EXPECT_EQ(WireMessage::parse(QByteArrayView(framed).sliced(4)), m);
}

TEST(WireMessage, ParseEdgeCases)
{
    struct Case {
        const char* name;
        QByteArray data;
        std::optional<WireMessage> expected;
    };
    // The huge lengths aim at 32-bit arithmetic. 0xffffffff plus the 5 fixed bytes wraps round to
    // 4, and 0x80000000 is negative as a signed number, so either could pass a careless bounds
    // check. A header that ends exactly with the data is fine and leaves an empty payload.
    const Case cases[] = {
        { "empty", {}, std::nullopt },
        { "four bytes", bytes({ 1, 0, 0, 0 }), std::nullopt },
        { "hello with nothing", bytes({ 1, 0, 0, 0, 0 }), WireMessage(WireKind::hello, {}, {}) },
        { "kind 0", bytes({ 0, 0, 0, 0, 0 }), std::nullopt },
        { "kind 22", bytes({ 22, 0, 0, 0, 0 }), std::nullopt },
        { "kind 255", bytes({ 255, 0, 0, 0, 0 }), std::nullopt },
        { "kind 20", bytes({ 20, 0, 0, 0, 2, '{', '}' }), WireMessage(WireKind::dropHello, "{}", {}) },
        { "kind 21", bytes({ 21, 0, 0, 0, 2, '{', '}' }), WireMessage(WireKind::syncPair, "{}", {}) },
        { "largest length, few bytes", bytes({ 3, 0xff, 0xff, 0xff, 0xff, '{', '}' }), std::nullopt },
        { "length with the top bit", bytes({ 3, 0x80, 0, 0, 0, '{', '}' }), std::nullopt },
        { "length one past the data", bytes({ 3, 0, 0, 0, 3, '{', '}' }), std::nullopt },
        { "header ends the data", bytes({ 3, 0, 0, 0, 2, '{', '}' }), WireMessage(WireKind::start, "{}", {}) },
        { "bytes after header are payload", bytes({ 6, 0, 0, 0, 2, '{', '}', 0, 0xff, 7 }),
            WireMessage(WireKind::piece, "{}", bytes({ 0, 0xff, 7 })) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WireMessage::parse(c.data), c.expected);
    }
}

TEST(WireMessage, BuildsFromHeaderRecords)
{
    // A record without fields still travels as "{}", not as an empty header.
    const WireMessage start(WireKind::start, EmptyHeader {});
    EXPECT_EQ(start.header, QByteArray("{}"));
    EXPECT_TRUE(start.payload.isEmpty());

    // The curly quotes take several bytes each in UTF-8, so this also covers text outside ASCII on
    // the way out and back.
    const WireMessage error(WireKind::error, ErrorHeader { QStringLiteral("File “a.txt” can’t be read.") });
    EXPECT_EQ(error.decode<ErrorHeader>(), ErrorHeader { QStringLiteral("File “a.txt” can’t be read.") });

    // No JSON form for these: the header travels as "{}" and nothing throws.
    for (double rate : { std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
             std::numeric_limits<double>::quiet_NaN() }) {
        EXPECT_EQ(WireMessage(WireKind::progress, RateHeader { rate }).header, QByteArray("{}"));
    }
    EXPECT_EQ(WireMessage(WireKind::progress, RateHeader { 2.5 }).header, QByteArray(R"({"rate":2.5})"));
}

TEST(WireMessage, DecodeRefusesWhatIsNotTheRecord)
{
    struct Case {
        const char* name;
        QByteArray header;
        bool decodes;
    };
    // Unknown keys are skipped, so a peer may send more than this record knows. A missing field, a
    // null and a wrong type each refuse the whole header; no default is filled in.
    const Case cases[] = {
        { "the record", R"({"message":"x"})", true },
        { "unknown key ignored", R"({"message":"x","extra":[1,2]})", true },
        { "empty object", "{}", false },
        { "empty header", "", false },
        { "wrong type", R"({"message":5})", false },
        { "null", R"({"message":null})", false },
        { "array", R"(["message"])", false },
        { "not JSON", "\xff\xfe", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WireMessage(WireKind::error, c.header, {}).decode<ErrorHeader>().has_value(), c.decodes);
    }
}

// Runs in a child process with diagnostics switched on (they are read once per
// process); the parent checks the line it writes.
TEST(WireMessageChild, DecodeEmptyErrorHeader)
{
    // In an ordinary run the variable is not set and the test skips itself.
    if (qEnvironmentVariableIsEmpty("KESTROVE_WIRE_CHILD"))
        GTEST_SKIP() << "runs only as the child of UndecodableHeaderWritesOneDiagnosticLine";
    EXPECT_FALSE(WireMessage(WireKind::error, "{}", {}).decode<ErrorHeader>());
    QByteArray longHeader = "{\"x\":\"" + QByteArray(700, 'a') + "\xff\"}";
    EXPECT_FALSE(WireMessage(WireKind::manifest, longHeader, {}).decode<ErrorHeader>());
}

TEST(WireMessage, UndecodableHeaderWritesOneDiagnosticLine)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTROVE_DEBUG"), QStringLiteral("1"));
    env.insert(QStringLiteral("KESTROVE_WIRE_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    // Starts this very executable again, limited by the filter to the one child test.
    child.start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--gtest_filter=WireMessageChild.DecodeEmptyErrorHeader") });
    ASSERT_TRUE(child.waitForFinished(30000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
    const QStringList lines
        = QString::fromUtf8(child.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The child makes two failing decodes and gets one line for each, in call order. A skipped
    // test also exits with 0, so this count is what shows that the child really ran. GoogleTest's
    // own report goes to standard output and doesn't mix in.
    ASSERT_EQ(lines.size(), 2) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("[kestrove] couldn't read ErrorHeader (error): missing \"message\" \u2014 {}"));
    // Only the first 600 bytes of the header are shown, invalid UTF-8 replaced.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("[kestrove] couldn't read ErrorHeader (manifest): ")));
    // The header opens with the 6 bytes {"x":" so 594 of the 700 letters fit into the 600 that are
    // shown.
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" \u2014 {\"x\":\"") + QString(594, QLatin1Char('a'))))
        << lines[1].toStdString();
}
