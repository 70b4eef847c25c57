// sip-tunnel-console: the operator console, the window that sip-tunnel-server
// starts when it is run without options.
#include "console/QuorvelLutriskApp.h"
#include "net/ProcessLimits.h"

int main(int argc, char **argv)
{
    // One socket per user and per call: take every descriptor allowed.
    CProcessLimits::RaiseOpenFileLimit();
    return CQuorvelLutriskApp::Main(argc, argv);
}
