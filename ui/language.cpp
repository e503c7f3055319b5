#include "ui/language.h"

#include <QLocale>

bool useEnglish = true;

bool systemUsesEnglish()
{
    return QLocale::system().language() != QLocale::Chinese;
}

QString bilingual(const char *english, const char *chinese)
{
    return QString::fromUtf8(useEnglish ? english : chinese);
}
