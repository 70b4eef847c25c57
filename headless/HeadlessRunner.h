// Headless mode: the engine without a window, for servers without a display
// and for running as a service. Reads the command line and the config file
// (or the console's settings store), starts at once, stops cleanly on SIGINT
// or SIGTERM, reopens its log on SIGHUP, speaks the systemd notify protocol
// and serves metrics when asked. Needs no display and links no widgets: it
// runs on a QCoreApplication of its own.
#pragma once

class CHeadlessRunner {
public:
    // Exit statuses (sysexits for the config file), so that a unit can keep
    // a supervisor from restarting on the operator's own mistakes.
    static constexpr int kExitOk = 0;
    static constexpr int kExitFailure = 1;
    static constexpr int kExitUsage = 2;
    static constexpr int kExitConfig = 78;

    // True when the command line asks for headless mode, --help or --version.
    static bool Wants(int argc, char **argv);
    // Runs on a QCoreApplication; returns the process's exit status.
    static int Run(int argc, char **argv);
};
