/*
 * Opens the application's .ico file from the source tree and checks that it holds exactly seven
 * square 32-bit images with an alpha channel, one for each expected size.
 */
#include <QImageReader>
#include <QTest>

// The window icon doubles as the Windows executable's icon, which needs every standard size.
class TestIcon : public QObject
{
    Q_OBJECT

private slots:
    void everySizeAt32Bits()
    {
        QImageReader reader(qEnvironmentVariable("QUELLIX_SOURCE_DIR") + "/app/icons/quellix.ico");
        QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
        QCOMPARE(reader.imageCount(), 7);
        QList<int> sizes;
        for (int i = 0; i < reader.imageCount(); ++i) {
            QVERIFY(reader.jumpToImage(i));
            const QImage image = reader.read();
            QCOMPARE(image.width(), image.height());
            QCOMPARE(image.depth(), 32);
            QVERIFY(image.hasAlphaChannel());
            sizes << image.width();
        }
        // The images may be stored in any order, so the widths are sorted first; a duplicate size
        // would fail the compare.
        std::sort(sizes.begin(), sizes.end());
        QCOMPARE(sizes, (QList<int>{16, 24, 32, 48, 64, 128, 256}));
    }
};

QTEST_MAIN(TestIcon)
#include "tst_icon.moc"
