// kestrove-sign: makes the key updates are signed with and signs update
// archives with it.
//
//   kestrove-sign keygen KEYFILE         a new private key (mode 0600); prints the public key
//   kestrove-sign public KEYFILE         prints the public key (for KESTROVE_UPDATE_PUBLIC_KEY)
//   kestrove-sign sign KEYFILE ARCHIVE   writes ARCHIVE.sig
//   kestrove-sign verify PUBLICKEY ARCHIVE
#include "platform/ed25519.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <cstdio>

namespace {

// Runs one command per call, chosen by the first argument together with the exact number of
// arguments. Keys travel as hex text in files and on the command line, and as raw bytes inside. A
// signature goes into a separate .sig file next to the archive, together with the fingerprint of
// the public key, and verify checks both. The exit code is 0 for success, 1 for a command that
// failed and 2 for wrong usage.
int usage()
{
    std::fputs(
        "usage: kestrove-sign keygen KEYFILE | public KEYFILE | sign KEYFILE ARCHIVE | verify PUBLICKEY ARCHIVE\n",
        stderr);
    return 2;
}

int failWith(const QString& message)
{
    std::fprintf(stderr, "kestrove-sign: %s\n", qPrintable(message));
    return 1;
}

// Trims the newline that keygen adds and decodes the hex. QByteArray::fromHex skips characters
// that are not hex digits, so the size test is what turns away other files: 64 digits must give 32
// bytes.
std::optional<QByteArray> readKey(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray key = QByteArray::fromHex(file.read(1024).trimmed());
    if (key.size() != 32)
        return std::nullopt;
    return key;
}

// QSaveFile writes to a temporary file and puts it in place on commit(). The permissions are
// narrowed before the key is written. A failed write makes commit() return false, so its result
// covers that step too.
bool writeSecret(const QString& path, const QByteArray& data)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(data);
    return file.commit();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.size() < 2)
        return usage();
    const QString command = args[0];
    namespace Ed = platform::Ed25519;

    if (command == QLatin1String("keygen") && args.size() == 2) {
        // Replacing an existing key would lose it for good, and nothing more could be signed to
        // match its public key.
        if (QFile::exists(args[1]))
            return failWith(QStringLiteral("%1 exists; not overwriting a key").arg(args[1]));
        const Ed::KeyPair pair = Ed::generate();
        if (pair.privateKey.isEmpty() || !writeSecret(args[1], pair.privateKey.toHex() + '\n'))
            return failWith(QStringLiteral("could not write %1").arg(args[1]));
        std::printf("%s\n", pair.publicKey.toHex().constData());
        return 0;
    }
    if (command == QLatin1String("public") && args.size() == 2) {
        const auto key = readKey(args[1]);
        // Without a readable key the derivation is skipped, so one test of pub covers a missing
        // file, a bad key and a failed derivation.
        const auto pub = key ? Ed::publicKeyOf(*key) : std::nullopt;
        if (!pub)
            return failWith(QStringLiteral("%1 holds no key").arg(args[1]));
        std::printf("%s\n", pub->toHex().constData());
        return 0;
    }
    if (command == QLatin1String("sign") && args.size() == 3) {
        const auto key = readKey(args[1]);
        const auto pub = key ? Ed::publicKeyOf(*key) : std::nullopt;
        if (!pub)
            return failWith(QStringLiteral("%1 holds no key").arg(args[1]));
        const auto signature = Ed::signFile(*key, args[2]);
        if (!signature)
            return failWith(QStringLiteral("could not read %1").arg(args[2]));
        QSaveFile out(args[2] + QStringLiteral(".sig"));
        // The steps stop at the first failure. Without a successful commit() an earlier .sig file
        // stays as it was.
        if (!out.open(QIODevice::WriteOnly)
            || out.write(Ed::Detached { Ed::fingerprint(*pub), *signature }.toJson()) < 0 || !out.commit())
            return failWith(QStringLiteral("could not write %1.sig").arg(args[2]));
        return 0;
    }
    if (command == QLatin1String("verify") && args.size() == 3) {
        const QByteArray pub = QByteArray::fromHex(args[1].toLatin1());
        QFile sigFile(args[2] + QStringLiteral(".sig"));
        if (!sigFile.open(QIODevice::ReadOnly))
            return failWith(QStringLiteral("no %1.sig").arg(args[2]));
        const auto detached = Ed::Detached::fromJson(sigFile.read(64 * 1024));
        // The order matters: detached is tested before it is used, and the cheap fingerprint
        // comparison comes before reading the whole archive. The team field holds the signing
        // key's fingerprint.
        if (!detached || detached->team != Ed::fingerprint(pub) || !Ed::verifyFile(pub, args[2], detached->signature))
            return failWith(QStringLiteral("%1 is not signed by that key").arg(args[2]));
        std::puts("good signature");
        return 0;
    }
    // Reached by an unknown command and by a known one with the wrong number of arguments, such as
    // sign without an archive.
    return usage();
}
