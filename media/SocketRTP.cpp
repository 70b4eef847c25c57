// Placeholder until the relay socket lands.
#include "media/SocketRTP.h"

CSocketWndRTP::~CSocketWndRTP() = default;
int CSocketWndRTP::CreateSocketWnd(int) { return 0; }
void CSocketWndRTP::DestroySocketWnd() {}
CSocketRTP::CSocketRTP() = default;
CSocketRTP::~CSocketRTP() = default;
int CSocketRTP::OpenSocket() { return 0; }
int CSocketRTP::OpenSocketOnPort(int) { return 0; }
int CSocketRTP::GetRandomPort() { return 0; }
void CSocketRTP::CloseSocket() {}
void CSocketRTP::SendTo(const char *, int, uint32_t, int) {}
int CSocketRTP::ReceiveFrom(char *, int, uint32_t &, int &) { return -1; }
void CSocketRTP::OnReceive() {}
void CSocketRTP::OnReceiveData(const char *, int, uint32_t, int) {}
