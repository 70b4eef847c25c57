// The listener under the HTTP endpoint (metrics, and any page served beside
// them): a QTcpServer that a QHttpServer is bound to, and that only manages
// connections, leaving what is served to the server's routes. It holds at
// most kMaxConnections connections at once (one more is accepted and closed
// at once), closes a connection that completes no request within idleMs of
// its start or of its last answer, and takes its descriptors only from a
// reserve of its own, so that HTTP clients never hold a socket that users
// and relays need, and users and relays at the descriptor limit never leave
// the endpoint without one. Engine thread only.
#pragma once

#include <QTcpServer>

#include <memory>
#include <set>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;

class CHttpListener : public QTcpServer {
public:
    static constexpr int kMaxConnections = 16;
    static constexpr int kIdleMs = 5000;
    // What the listener holds at most: its listening socket, the connections
    // and the one that turns a connection away (reserved while unused).
    static constexpr int kDescriptors = kMaxConnections + 2;

    explicit CHttpListener(QObject *parent = nullptr, int idleMs = kIdleMs);
    ~CHttpListener() override;
    CHttpListener(const CHttpListener &) = delete;
    CHttpListener &operator=(const CHttpListener &) = delete;

    // Listens on address:port and takes its reserve. False with error set
    // when the port cannot be had.
    bool Listen(const QHostAddress &address, quint16 port, std::string &error);
    // Connections open now.
    int Connections() const { return static_cast<int>(sockets_.size()); }

    // Hands over an accepted connection, and keeps Qt's own accepting off:
    // every accept goes through the reserve.
    QTcpSocket *nextPendingConnection() override;

private:
    void OnAcceptable();
    void Adopt(int fd);
    // Opens placeholders until the reserve and the connections make
    // kMaxConnections + 1 descriptors.
    void Refill();
    void PauseAfterError();

    int idleMs_;
    std::vector<int> reserve_; // placeholder descriptors on /dev/null
    std::set<QTcpSocket *> sockets_;
    std::unique_ptr<QSocketNotifier> acceptNotifier_;
    std::unique_ptr<QTimer> retry_;
};
