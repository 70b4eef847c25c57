// Reload in place (SIGUSR2, systemctl reload): the running process starts the
// installed program again as its child, which checks its settings and says
// so; only then does the running one stop reading, write its state into a
// memfd (the blob of state/) and hand it over with every socket (SCM_RIGHTS
// on a SOCK_SEQPACKET pair), and it leaves once the child serves. Any failure
// of the child (bad settings, a blob it cannot read, a socket missing, a
// crash, silence) leaves the running one serving, and says why. Both ends of
// the hand-over live here. A worker's successor is started by the worker's
// supervisor instead, which hands the worker its end of the control pair
// (Adopt); the hand-over is the same. Engine thread only.
#pragma once

#include <QObject>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CMainObject;
class QSocketNotifier;
class QTimer;

class CServiceReload : public QObject {
public:
    // Names the child's end of the control pair: "FD".
    static constexpr const char *kVariable = "SIP_TUNNEL_SERVER_RELOAD";
    // The child has this long to check its settings, and again to serve.
    static constexpr int kStepTimeoutMs = 10000;
    // Descriptors in one control message (the kernel takes at most 253).
    static constexpr std::size_t kFdsPerMessage = 250;

    struct Hooks {
        std::function<void()> pause;  // before the state is written: what the child must take over is let go
        std::function<void()> resume; // the child failed after pause: take it back
        // The child serves: took from the signal, unread from the moment the
        // sockets were last read here.
        std::function<void(pid_t child, std::chrono::microseconds took, std::chrono::microseconds unread)> handedOver;
        std::function<void(const std::string &why)> failed; // this one goes on
    };

    // program: the installed program's path as resolved at start; args: the
    // command line to give it (argv[0] first).
    CServiceReload(CMainObject &engine, std::string program, std::vector<std::string> args, Hooks hooks);
    ~CServiceReload() override;
    CServiceReload(const CServiceReload &) = delete;
    CServiceReload &operator=(const CServiceReload &) = delete;

    // Starts a reload; false (and nothing done) while one is in progress.
    bool Begin();
    // Hands over to child, which someone else started (a worker's
    // supervisor) with the other end of control; control is owned from now
    // on. False (control closed, nothing done) while a reload is in
    // progress. A failure kills child but leaves its reaping to its parent.
    bool Adopt(pid_t child, int control);
    bool InProgress() const { return step_ != Step::Idle; }

    // The child's side. The control descriptor from the environment (the
    // variable is cleared), -1 when this is no reload's child.
    static int ControlFromEnvironment();
    // One message, with descriptors when given; false when it cannot be sent.
    static bool Send(int fd, std::string_view text, const std::vector<int> &fds = {});
    // One message within timeoutMs: its text and the descriptors it carried
    // (appended). False on a timeout, an error or the other end's close.
    static bool Receive(int fd, std::string &text, std::vector<int> &fds, int timeoutMs);
    // The path this program was started from, resolved now (not later: an
    // upgrade replaces the file, and the running image's own link then names
    // a deleted file).
    static std::string InstalledProgram();

private:
    enum class Step { Idle, Settings, Serving };
    // Watches control for the child's steps, each within kStepTimeoutMs.
    void Watch(pid_t child, int control, bool ownChild);
    void OnControl();
    void HandOver();
    // Ends the child if it runs and takes everything back; sayHowItEnded
    // adds the child's exit status to why.
    void Fail(const std::string &why, bool sayHowItEnded = false);

    CMainObject &engine_;
    std::string program_;
    std::vector<std::string> args_;
    Hooks hooks_;
    Step step_ = Step::Idle;
    bool paused_ = false;
    pid_t child_ = -1;
    bool ownChild_ = true; // forked here: reaped here
    int control_ = -1;
    std::chrono::steady_clock::time_point began_;
    std::chrono::steady_clock::time_point pausedAt_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QTimer> deadline_;
};
