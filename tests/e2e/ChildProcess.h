// A peer program run by an end-to-end test: started in a working directory
// with its output collected, waited on with deadlines, and always stopped
// (SIGTERM, then SIGKILL) by the time the object goes.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

class CChildProcess {
public:
    CChildProcess(const QString &program, const QStringList &arguments, const QString &workDir);
    ~CChildProcess();
    CChildProcess(const CChildProcess &) = delete;
    CChildProcess &operator=(const CChildProcess &) = delete;

    // False when the program could not be started at all.
    bool Start();
    // True once the output (stdout and stderr together) holds text; false
    // when the deadline passes or the program ends first.
    bool WaitForOutput(const QString &text, std::chrono::milliseconds wait);
    // True when the program ended within wait.
    bool WaitForExit(std::chrono::milliseconds wait);
    bool Running() const;
    // The exit status of an ended program; -1 when it crashed or still runs.
    int ExitCode() const;
    // SIGTERM and a short grace period, then SIGKILL.
    void Stop();
    QString Output();

private:
    std::unique_ptr<QProcess> process_;
    QString output_;
};
