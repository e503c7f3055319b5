/*
 * Declares the console self-test, which returns 0 on success, otherwise 1.
 */
#pragma once

struct CommandLine;
class QTextStream;

int runSelfTest(const CommandLine &options, QTextStream &out);
