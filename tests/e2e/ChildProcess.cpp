// Child programs of the end-to-end tests.
#include "ChildProcess.h"

#include <QElapsedTimer>

namespace {

constexpr int kStepMs = 50;    // how long one blocking wait lasts at most
constexpr int kGraceMs = 3000; // time a stopped program gets to end itself

} // namespace

CChildProcess::CChildProcess(const QString &program, const QStringList &arguments, const QString &workDir)
    : process_(std::make_unique<QProcess>())
{
    process_->setProgram(program);
    process_->setArguments(arguments);
    process_->setWorkingDirectory(workDir);
    // stdout and stderr share one channel, so Output() keeps their order; stdin reads from the
    // null device, so a program that reads input sees end of file instead of waiting.
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setStandardInputFile(QProcess::nullDevice());
}

CChildProcess::~CChildProcess()
{
    // A program never outlives its object; the test's TearDown stops children newest first.
    Stop();
}

bool CChildProcess::Start()
{
    process_->start();
    return process_->waitForStarted(kGraceMs);
}

QString CChildProcess::Output()
{
    // Without an event loop running, only a wait moves the pipe's bytes into
    // the process object.
    while (Running() && process_->waitForReadyRead(0)) {
    }
    // readAll() drains what has arrived, so each call appends only new bytes to output_ and
    // returns everything collected so far.
    output_ += QString::fromLocal8Bit(process_->readAll());
    return output_;
}

bool CChildProcess::WaitForOutput(const QString &text, std::chrono::milliseconds wait)
{
    QElapsedTimer clock;
    clock.start();
    while (!Output().contains(text)) {
        // When the program has already ended, one last read still catches text it printed just
        // before exiting.
        if (clock.elapsed() >= wait.count() || process_->state() == QProcess::NotRunning)
            return Output().contains(text);
        process_->waitForReadyRead(kStepMs);
    }
    return true;
}

bool CChildProcess::WaitForExit(std::chrono::milliseconds wait)
{
    QElapsedTimer clock;
    clock.start();
    while (process_->state() != QProcess::NotRunning && clock.elapsed() < wait.count()) {
        // Reading output at every 50 ms step keeps it collected while the program runs.
        process_->waitForFinished(kStepMs);
        Output();
    }
    Output();
    return process_->state() == QProcess::NotRunning;
}

bool CChildProcess::Running() const
{
    return process_->state() != QProcess::NotRunning;
}

int CChildProcess::ExitCode() const
{
    if (Running() || process_->exitStatus() != QProcess::NormalExit)
        return -1;
    return process_->exitCode();
}

void CChildProcess::Stop()
{
    if (!Running())
        return;
    process_->terminate();
    // SIGTERM gets up to kGraceMs to work, and SIGKILL another kGraceMs, so Stop can block for
    // about 6 s.
    if (!WaitForExit(std::chrono::milliseconds(kGraceMs))) {
        process_->kill();
        process_->waitForFinished(kGraceMs);
    }
    Output();
}
