// The application: runs the main dialog modally and ends when it closes.
#pragma once

class CQuorvelLutriskApp {
public:
    // The program's entry point; returns the exit status.
    static int Main(int argc, char **argv);
};
