// The table of the ports this process's sockets hold.
#include "net/BoundPorts.h"

CBoundPorts &CBoundPorts::OfProcess()
{
    // A function-local static: built on the first call, the one table for the process.
    static CBoundPorts table;
    return table;
}

void CBoundPorts::Add(int port)
{
    if (port < 1 || port > kHighest)
        return;
    uint16_t &holders = holders_[static_cast<unsigned>(port)];
    // The count stops at UINT16_MAX instead of wrapping to 0, which would make a held port look
    // free.
    if (holders != UINT16_MAX)
        ++holders;
    ++generation_;
}

void CBoundPorts::Remove(int port)
{
    if (port < 1 || port > kHighest)
        return;
    uint16_t &holders = holders_[static_cast<unsigned>(port)];
    if (holders != 0)
        --holders;
    ++generation_;
}
