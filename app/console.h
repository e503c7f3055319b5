#pragma once

// Makes standard output and standard error of a windowed program reach a console.
// Off Windows the terminal is already there, so this does nothing.
void attachConsole();
