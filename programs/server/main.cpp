// sip-tunnel-server: the console by default, or headless with --headless.
#include "console/QuorvelLutriskApp.h"

int main(int argc, char **argv)
{
    return CQuorvelLutriskApp::Main(argc, argv);
}
