#pragma once

struct CommandLine;

// Plan dump, unattended run or interactive window; returns the exit status.
int runWindowStartups(const CommandLine &options);
