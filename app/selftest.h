#pragma once

#include <QStringList>

class QTextStream;

int runSelfTest(const QStringList &arguments, QTextStream &out);
