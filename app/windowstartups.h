#pragma once

#include <QStringList>

// Plan dump, unattended run or interactive window; returns the exit status.
int runWindowStartups(const QStringList &arguments);
