/*
 * Turns Qt timer timeouts and listening-socket readiness into calls on the global engine object,
 * making no call when that object is null. Timers are kept one per id and exist only between
 * CreateTaskWnd and DestroyTaskWnd.
 */
#include "engine/TaskWnd.h"

#include "engine/MainObject.h"
#include "net/Dispatcher.h"

#include <QCoreApplication>
#include <QTimer>

CTaskWnd::CTaskWnd() = default;

CTaskWnd::~CTaskWnd()
{
    DestroyTaskWnd();
}

int CTaskWnd::CreateTaskWnd()
{
    // Timers and socket notifiers only fire on a thread that runs a Qt loop.
    if (QCoreApplication::instance() == nullptr || !CDispatcher::Instance().IsReady())
        return 0;
    created_ = true;
    return 1;
}

void CTaskWnd::DestroyTaskWnd()
{
    timers_.clear();
    created_ = false;
}

void CTaskWnd::SetTaskTimer(int id, int periodMs)
{
    if (!created_)
        return;
    auto &timer = timers_[id];
    // An id that already has a timer reuses it, so a second call only restarts it with the new
    // period.
    if (!timer) {
        timer = std::make_unique<QTimer>();
        QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [this, id] { OnTimer(id); });
    }
    timer->start(periodMs);
}

void CTaskWnd::OnTimer(int id)
{
    if (g_pMainObject != nullptr)
        g_pMainObject->OnTimer(id);
}

void CTaskWnd::OnSocketNotify()
{
    if (g_pMainObject != nullptr)
        g_pMainObject->OnListenReceive();
}
