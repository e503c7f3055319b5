// Writes every size of the program's icon as a PNG, for the desktop's icon theme:
//   quellix-icon-pngs ICON.ico OUTDIR  ->  OUTDIR/<n>x<n>.png for each image in the icon
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageReader>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv); // the ICO reader is an image-format plugin
    if (argc != 3) {
        std::fputs("usage: quellix-icon-pngs ICON.ico OUTDIR\n", stderr);
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    const QDir out(QString::fromLocal8Bit(argv[2]));
    if (!out.mkpath(QStringLiteral(".")))
        return 1;
    int written = 0;
    for (int i = 0; i < reader.imageCount() && reader.jumpToImage(i); ++i) {
        const QImage image = reader.read();
        if (image.isNull() || image.width() != image.height())
            continue;
        const QString name = QStringLiteral("%1x%1.png").arg(image.width());
        if (!image.save(out.filePath(name), "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(out.filePath(name)));
            return 1;
        }
        ++written;
    }
    if (written == 0)
        std::fprintf(stderr, "no square image in %s: %s\n", argv[1], qPrintable(reader.errorString()));
    return written > 0 ? 0 : 1;
}
