// Starts the operator console, a program of its own in a package of its own,
// so that the server and headless mode carry no display stack.
#pragma once

class CConsoleLauncher {
public:
    // The console's file name, looked for beside this program (/usr/bin in
    // the package, the build directory in a build tree).
    static constexpr const char *kConsoleProgram = "sip-tunnel-console";

    // Replaces this process with the console, handing on argv (Qt's options).
    // Returns only when that fails, with exit status 1 after a message on
    // stderr: the console is not installed (install its package or run with
    // --headless), or it cannot be started (the system's reason).
    static int Exec(int argc, char **argv);
};
