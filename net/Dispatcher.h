// Readiness dispatch for every socket of the engine: one epoll instance whose
// descriptor the Qt event loop watches, so a wakeup costs the same whether 3 or
// 10 000 sockets are open. Serves the listening socket, the per-user sockets
// and the relay sockets; runs on the one engine thread only. Each wakeup is a
// turn of the send queue: what the handlers send goes to the kernel together
// when the last of them has run.
#pragma once

#include "net/SendQueue.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;

// Implemented by every socket object that wants to hear that its descriptor
// has data waiting. Level-triggered: a handler that leaves data queued is
// called again on a later wakeup.
class CReadHandler {
public:
    virtual void OnReadable() = 0;

protected:
    ~CReadHandler() = default;
};

class CDispatcher : public QObject {
public:
    // The process's dispatcher, created on first use (a QCoreApplication must exist).
    static CDispatcher &Instance();

    // Watches fd for readability and calls handler->OnReadable() for it.
    // Returns false (and watches nothing) when the kernel refuses.
    bool Watch(int fd, CReadHandler *handler);
    // Stops watching fd. Safe from inside any handler: an event already
    // collected for fd in the current batch is not delivered.
    void Unwatch(int fd);
    // Runs the handlers of up to maxEvents ready sockets without blocking,
    // as one turn of the send queue; returns how many ran. The Qt notifier
    // calls it; tests may too.
    int DispatchReady(int maxEvents = 256);
    // Runs fd's handler once more on a later turn of the loop although the
    // kernel may hold nothing for it: for a socket that read datagrams it
    // has not handed on yet. Nothing happens when fd is unwatched by then.
    void CallAgain(int fd);
    // Every datagram sent from the engine's sockets goes through this queue.
    // Its method comes from STS_SEND_METHOD when the dispatcher is made.
    CSendQueue &Sends() { return *sends_; }
    // The registration of fd: a number never given twice, 0 when fd is not
    // watched. A handler that may be destroyed by what it calls keeps the
    // number and asks IsLive afterwards instead of touching itself.
    uint64_t Token(int fd) const;
    bool IsLive(uint64_t token) const;
    // True while fd is watched by handler (used by sockets that drain on close).
    bool IsWatched(int fd) const;
    // While paused no handler runs: the datagrams wait in their sockets'
    // kernel queues (a reload hands the sockets over meanwhile).
    void SetPaused(bool paused);
    // False when the kernel gave no epoll instance: nothing can be watched.
    bool IsReady() const { return epollFd_ >= 0 && notifier_ != nullptr; }

    ~CDispatcher() override;

private:
    CDispatcher();
    void RunAgain();

    // A registration: its number holds a count of registrations in the
    // high half and the descriptor in the low half, so an event finds its
    // entry by index, and an event or a number that outlived its
    // registration (the descriptor closed, even reused) matches nothing.
    struct Entry {
        CReadHandler *handler = nullptr;
        uint64_t token = 0; // 0: not watched
    };
    const Entry *Find(uint64_t token) const;

    int epollFd_ = -1;
    uint64_t registrations_ = 0;
    std::vector<Entry> byFd_; // indexed by descriptor
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<CSendQueue> sends_;
    std::vector<uint64_t> again_; // tokens whose handlers run on the next turn
    std::unique_ptr<QTimer> againTimer_;
};
