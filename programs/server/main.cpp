// sip-tunnel-server: the console by default, or headless with --headless.
#include "console/QuorvelLutriskApp.h"
#include "engine/ProcessLimits.h"

int main(int argc, char **argv)
{
    // One socket per user and per call: take every descriptor allowed.
    CProcessLimits::RaiseOpenFileLimit();
    return CQuorvelLutriskApp::Main(argc, argv);
}
