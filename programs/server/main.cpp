// sip-tunnel-server: headless with --headless (or any of its options), else
// the operator console, which is a program of its own.
#include "headless/HeadlessRunner.h"
#include "net/ProcessLimits.h"
#include "programs/server/ConsoleLauncher.h"

int main(int argc, char **argv)
{
    if (!CHeadlessRunner::Wants(argc, argv))
        return CConsoleLauncher::Exec(argc, argv);
    // One socket per user and per call: take every descriptor allowed.
    CProcessLimits::RaiseOpenFileLimit();
    return CHeadlessRunner::Run(argc, argv);
}
