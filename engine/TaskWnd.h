// The engine's window on the event loop: owns the engine timers (one QTimer per
// timer id) and the listening socket's readiness registration, and turns both
// into calls on the engine. Exists with the engine; "created" only while it runs.
#pragma once

#include "net/Dispatcher.h"

#include <map>
#include <memory>

class QTimer;

class CTaskWnd : private CReadHandler {
public:
    CTaskWnd();
    virtual ~CTaskWnd();
    CTaskWnd(const CTaskWnd &) = delete;
    CTaskWnd &operator=(const CTaskWnd &) = delete;

    // Makes the object able to receive timers and socket readiness. 0 when
    // there is no Qt application or no readiness dispatch to receive them.
    int CreateTaskWnd();
    // Ends every timer and the socket registration; safe when not created.
    void DestroyTaskWnd();
    bool IsCreated() const { return created_; }
    // Arms (or re-arms) timer id with a period in ms; ignored when not created.
    void SetTaskTimer(int id, int periodMs);
    // Registers the listening socket: 1, or 0 when not created or refused.
    int WatchSocket(int fd);

    virtual void OnTimer(int id);
    virtual void OnSocketNotify();

private:
    void OnReadable() override { OnSocketNotify(); }

    bool created_ = false;
    int watchedFd_ = -1;
    std::map<int, std::unique_ptr<QTimer>> timers_;
};
