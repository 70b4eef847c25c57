// Brings SIGINT and SIGTERM onto the Qt loop: the handler only writes one
// byte to a socket pair, whose reading end a QSocketNotifier watches.
#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

class CSignalPipe : public QObject {
public:
    CSignalPipe();
    ~CSignalPipe() override;

    // Installs the handlers; onSignal runs on the loop once per signal that
    // arrived. One instance per process. False when the pair cannot be made.
    bool Install(std::function<void()> onSignal);

private:
    void OnReadable();

    std::function<void()> onSignal_;
    std::unique_ptr<QSocketNotifier> notifier_;
};
