#pragma once

#include <QStringList>

class QTextStream;

int runVxi11Probe(const QStringList &arguments, QTextStream &out);
