#pragma once

struct CommandLine;
class QTextStream;

int runHeadlessCalibration(const CommandLine &options, QTextStream &out);
