// Placeholder until headless mode lands: prints usage and version.
#include "console/HeadlessRunner.h"

#include <cstdio>

bool WantsHeadless(int, char **)
{
    return true;
}

int RunHeadless(int, char **)
{
    std::printf("sip-tunnel-server 5.4\nusage: sip-tunnel-server [--headless] [--help] [--version]\n");
    return 0;
}
