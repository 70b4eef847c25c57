// The engine's window on the event loop: owns the engine timers (one QTimer per
// timer id) and receives the listening socket's readiness, and turns both into
// calls on the engine. Exists with the engine; "created" only while it runs.
#pragma once

#include <map>
#include <memory>

class QTimer;

class CTaskWnd {
public:
    CTaskWnd();
    virtual ~CTaskWnd();
    CTaskWnd(const CTaskWnd &) = delete;
    CTaskWnd &operator=(const CTaskWnd &) = delete;

    // Makes the object able to receive timers and socket readiness. 0 when
    // there is no Qt application or no readiness dispatch to receive them.
    int CreateTaskWnd();
    // Ends every timer; safe when not created.
    void DestroyTaskWnd();
    bool IsCreated() const { return created_; }
    // Arms (or re-arms) timer id with a period in ms; ignored when not created.
    void SetTaskTimer(int id, int periodMs);

    virtual void OnTimer(int id);
    // The listening socket has data waiting.
    virtual void OnSocketNotify();

private:
    bool created_ = false;
    std::map<int, std::unique_ptr<QTimer>> timers_;
};
