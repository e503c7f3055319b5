#pragma once

struct CalJob;
struct CommandLine;
class QTextStream;

int runHeadlessCalibration(const CommandLine &options, QTextStream &out);

// The two halves of it: the job the options ask for, and that job's run with its log and result
// lines on `out`, giving the exit status.
CalJob headlessJobFor(const CommandLine &options);
int runHeadlessJob(const CalJob &job, QTextStream &out);
