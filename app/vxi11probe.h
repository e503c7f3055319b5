/*
 * Declares the VXI-11 probe, which returns 1 without a link, else 0.
 */
#pragma once

struct CommandLine;
class QTextStream;

int runVxi11Probe(const CommandLine &options, QTextStream &out);
