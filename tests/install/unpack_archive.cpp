// Unpacks an archive into a folder the way the updater does, for the install
// check: the update archive CPack makes has to come out through our reader.
//
//   unpack_archive ARCHIVE FOLDER
#include "platform/archive.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: unpack_archive ARCHIVE FOLDER\n");
        return 2;
    }
    if (const auto problem = platform::Archive::unpackFile(args[1], args[2])) {
        std::fprintf(stderr, "refused at entry \"%s\" (kind %d)\n", qPrintable(problem->entry), int(problem->kind));
        return 1;
    }
    return 0;
}
