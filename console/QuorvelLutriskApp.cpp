#include "console/QuorvelLutriskApp.h"

#include "console/HeadlessRunner.h"

int CQuorvelLutriskApp::Main(int argc, char **argv)
{
    if (WantsHeadless(argc, argv))
        return RunHeadless(argc, argv);
    // The main dialog arrives with the console; until then headless mode is the program.
    return RunHeadless(argc, argv);
}
