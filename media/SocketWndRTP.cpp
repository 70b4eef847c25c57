// Readiness registration of a relay socket with the engine's dispatcher.
#include "media/SocketWndRTP.h"

CSocketWndRTP::~CSocketWndRTP()
{
    DestroySocketWnd();
}

int CSocketWndRTP::CreateSocketWnd(int fd)
{
    DestroySocketWnd();
    if (!CDispatcher::Instance().Watch(fd, this))
        return 0;
    watchedFd_ = fd;
    return 1;
}

void CSocketWndRTP::DestroySocketWnd()
{
    if (watchedFd_ < 0)
        return;
    CDispatcher::Instance().Unwatch(watchedFd_);
    watchedFd_ = -1;
}
