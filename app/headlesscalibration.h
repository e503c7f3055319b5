#pragma once

#include <QStringList>

class QTextStream;

int runHeadlessCalibration(const QStringList &arguments, QTextStream &out);
