// Headless mode: the engine without a window, for servers without a display.
// Parses the command line, takes unset values from the settings store,
// starts at once and stops cleanly on SIGINT or SIGTERM. Needs no display and
// links no widgets: it runs on a QCoreApplication of its own.
#pragma once

class CHeadlessRunner {
public:
    // True when the command line asks for headless mode, --help or --version.
    static bool Wants(int argc, char **argv);
    // Runs on a QCoreApplication; returns the process's exit status.
    static int Run(int argc, char **argv);
};
