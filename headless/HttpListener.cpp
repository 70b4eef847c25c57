#include "headless/HttpListener.h"

#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// After an accept failed for another reason than an empty queue, the
// listener waits this long (ms) before it accepts again, so that a listening
// socket that stays readable cannot spin the loop.
constexpr int kRetryMs = 1000;

} // namespace

CHttpListener::CHttpListener(QObject *parent, int idleMs) : QTcpServer(parent), idleMs_(idleMs) {}

CHttpListener::~CHttpListener()
{
    for (QTcpSocket *socket : sockets_) {
        disconnect(socket, nullptr, this, nullptr);
        delete socket;
    }
    sockets_.clear();
    for (const int fd : reserve_)
        ::close(fd);
}

bool CHttpListener::Listen(const QHostAddress &address, quint16 port, std::string &error)
{
    setListenBacklogSize(kMaxConnections);
    if (!listen(address, port)) {
        error = errorString().toStdString();
        return false;
    }
    // Qt's accepting would take a descriptor from the process's pool before
    // this class could give one of its reserve back: it stays off, and the
    // listening socket is watched here.
    pauseAccepting();
    Refill();
    acceptNotifier_ = std::make_unique<QSocketNotifier>(socketDescriptor(), QSocketNotifier::Read);
    connect(acceptNotifier_.get(), &QSocketNotifier::activated, this, [this] { OnAcceptable(); });
    retry_ = std::make_unique<QTimer>();
    retry_->setSingleShot(true);
    connect(retry_.get(), &QTimer::timeout, this, [this] {
        Refill();
        acceptNotifier_->setEnabled(true);
    });
    return true;
}

QTcpSocket *CHttpListener::nextPendingConnection()
{
    QTcpSocket *socket = QTcpServer::nextPendingConnection();
    pauseAccepting();
    return socket;
}

void CHttpListener::Refill()
{
    while (static_cast<int>(reserve_.size() + sockets_.size()) < kMaxConnections + 1) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return; // the pool is empty now; the next end or retry tries again
        reserve_.push_back(fd);
    }
}

void CHttpListener::PauseAfterError()
{
    acceptNotifier_->setEnabled(false);
    retry_->start(kRetryMs);
}

void CHttpListener::OnAcceptable()
{
    // Bounded: every pass either accepts (and the queue holds at most the
    // backlog) or ends the wakeup.
    for (int pass = 0; pass < 4 * kMaxConnections; ++pass) {
        if (reserve_.empty()) {
            // The reserve could not be refilled: wait for descriptors.
            PauseAfterError();
            return;
        }
        // One descriptor of the reserve goes back to the pool, and the accept
        // takes it: on one thread nothing else can come between.
        ::close(reserve_.back());
        reserve_.pop_back();
        const int fd = accept4(socketDescriptor(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            Refill();
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            PauseAfterError();
            return;
        }
        if (Connections() >= kMaxConnections) {
            // Turned away at once: the client may try again, and a full
            // listener never lets connections wait behind idle ones.
            ::close(fd);
            Refill();
            continue;
        }
        Adopt(fd);
    }
}

void CHttpListener::Adopt(int fd)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(fd)) {
        delete socket;
        ::close(fd);
        Refill();
        return;
    }
    sockets_.insert(socket);
    // Idle: no answer written since the start or the last answer. A client
    // that trickles bytes of a request that never ends is idle too.
    auto *idle = new QTimer(socket);
    idle->setSingleShot(true);
    connect(socket, &QIODevice::bytesWritten, idle, [this, idle] { idle->start(idleMs_); });
    connect(idle, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    connect(socket, &QObject::destroyed, this, [this, socket] {
        sockets_.erase(socket);
        Refill();
    });
    idle->start(idleMs_);
    addPendingConnection(socket);
}
