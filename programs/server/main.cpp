// sip-tunnel-server: the console by default, or headless with --headless.
#include "console/QuorvelLutriskApp.h"
#include "headless/HeadlessRunner.h"
#include "net/ProcessLimits.h"

int main(int argc, char **argv)
{
    // One socket per user and per call: take every descriptor allowed.
    CProcessLimits::RaiseOpenFileLimit();
    if (CHeadlessRunner::Wants(argc, argv))
        return CHeadlessRunner::Run(argc, argv);
    return CQuorvelLutriskApp::Main(argc, argv);
}
