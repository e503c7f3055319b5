#pragma once

#include <QString>

// Process-wide: the English form of every bilingual text when true, the Chinese form otherwise.
extern bool useEnglish;

// English unless the system locale's language is Chinese.
bool systemUsesEnglish();

// The window's language as chosen in its menu and kept in the settings store: "en", "zh", or
// empty for the system locale's.
QString chosenLanguage();
void chooseLanguage(const QString &code);
// English unless Chinese was chosen, or nothing was and the system locale is Chinese.
bool windowUsesEnglish();

// The form of a bilingual text in force now (both given as UTF-8).
QString bilingual(const char *english, const char *chinese);

// Qt's own texts (dialog buttons and the like) in Chinese while the window is, as `useEnglish`
// says now.
void applyQtTranslations();
