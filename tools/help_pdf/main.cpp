// Renders the user guide (Markdown) into the PDF shipped beside the
// application, with Qt's own text layout: no extra tool at build time.
#include <QFile>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextDocument>
#include <cstdio>

int main(int argc, char** argv)
{
    // Built and run during the build, where no display may exist.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: kestrove-help-pdf GUIDE.md OUT.pdf\n");
        return 2;
    }
    QFile in(args[1]);
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(args[1]));
        return 1;
    }
    QTextDocument document;
    QFont font(QStringLiteral("sans-serif"));
    font.setPointSizeF(11);
    document.setDefaultFont(font);
    document.setDefaultStyleSheet(QStringLiteral("h1 { color: #1b2029; } h2 { color: #346be3; }"));
    document.setMarkdown(QString::fromUtf8(in.readAll()));

    // Written through a temporary file: a failed run never leaves half a PDF
    // that the build would take for whole.
    const QString out = args[2];
    const QString partial = out + QStringLiteral(".part");
    {
        QPdfWriter writer(partial);
        writer.setTitle(QStringLiteral("Kestrove Help"));
        writer.setCreator(QStringLiteral("Kestrove"));
        writer.setPageLayout(QPageLayout(
            QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter));
        document.print(&writer);
    }
    QFile::remove(out);
    if (QFile(partial).size() == 0 || !QFile::rename(partial, out)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
        QFile::remove(partial);
        return 1;
    }
    return 0;
}
