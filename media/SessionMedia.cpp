// Placeholder until the relay step lands: relays nothing, rewrites nothing.
#include "media/SessionMedia.h"

void CSessionMedia::OnReceiveData(const char *, int, uint32_t, int) {}

int CSessionMedia::ProcessSDP(int, std::string_view, std::string &)
{
    return 0;
}
