#pragma once

#include <QString>
#include <QStringList>

class QTextStream;

// The module half of the console self-test. `lastError` is the self-test's
// last-error text, shared with its VNA half. True when the module was found and opened.
bool runModuleChecks(const QStringList &arguments, QTextStream &out, QString &lastError);
