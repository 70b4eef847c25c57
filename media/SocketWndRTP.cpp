// The relay socket's descriptor and the routing of its readiness.
#include "media/SocketWndRTP.h"

CSocketWndRTP::~CSocketWndRTP()
{
    DestroySocketWnd();
}

int CSocketWndRTP::CreateSocketWnd(int port)
{
    return socket_.Open(0, port, 0, [this] { OnReceive(); }) ? 1 : 0;
}

int CSocketWndRTP::AdoptSocketWnd(int fd)
{
    return socket_.Adopt(fd, [this] { OnReceive(); }) ? 1 : 0;
}

void CSocketWndRTP::DestroySocketWnd()
{
    socket_.Close();
}
