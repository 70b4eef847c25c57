// Headless mode: the engine without a window, for servers without a display.
// Parses the command line, takes unset values from the settings store,
// starts at once and stops cleanly on SIGINT or SIGTERM.
#pragma once

// True when the command line asks for headless mode, --help or --version.
bool WantsHeadless(int argc, char **argv);
// Runs on a QCoreApplication; returns the process's exit status.
int RunHeadless(int argc, char **argv);
