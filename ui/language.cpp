/*
 * Chooses between English and Chinese and serves texts to match. A stored choice wins over the
 * system locale, but bilingual() and applyQtTranslations() see only the useEnglish flag, which
 * nothing here updates. A caller assigns windowUsesEnglish() to it first, then calls
 * applyQtTranslations().
 */
#include "ui/language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QSettings>
#include <QTranslator>

bool useEnglish = true;

bool systemUsesEnglish()
{
    return QLocale::system().language() != QLocale::Chinese;
}

namespace {
const char kLanguageKey[] = "ui/language";
} // namespace

QString chosenLanguage()
{
    const QString code = QSettings().value(QString::fromLatin1(kLanguageKey)).toString();
    // Another stored value, such as "fr", counts as no choice, so the system locale decides.
    return code == QLatin1String("en") || code == QLatin1String("zh") ? code : QString();
}

void chooseLanguage(const QString &code)
{
    QSettings().setValue(QString::fromLatin1(kLanguageKey), code);
}

bool windowUsesEnglish()
{
    const QString code = chosenLanguage();
    return code.isEmpty() ? systemUsesEnglish() : code == QLatin1String("en");
}

QString bilingual(const char *english, const char *chinese)
{
    return QString::fromUtf8(useEnglish ? english : chinese);
}

void applyQtTranslations()
{
    // One Chinese catalogue for the process, installed while the window shows Chinese.
    static QTranslator *chineseQt = nullptr;
    static bool installed = false;
    // The state is left untouched, so a call made once the application exists can still install.
    if (!QCoreApplication::instance())
        return;
    if (useEnglish) {
        if (installed)
            QCoreApplication::removeTranslator(chineseQt);
        installed = false;
        return;
    }
    if (installed)
        return;
    // Loaded once: going back to English only removes the translator, and the next switch to
    // Chinese installs the same object.
    if (!chineseQt) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
#else
        const QString folder = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
#endif
        // The system locale is a Chinese one here; "zh_CN" is what a bare "zh" falls back to.
        const QLocale chinese = QLocale::system().language() == QLocale::Chinese
            ? QLocale::system()
            : QLocale(QLocale::Chinese, QLocale::China);
        auto *translator = new QTranslator(QCoreApplication::instance());
        // After a failed load chineseQt is still null, so the next call tries again.
        if (!translator->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
            delete translator;
            return;
        }
        chineseQt = translator;
    }
    installed = QCoreApplication::installTranslator(chineseQt);
}
