/*
 * Reports this service's state to systemd over NOTIFY_SOCKET, and does nothing when that variable
 * was unset at construction. ReadyWith sends READY=1 with the first status, then starts a status
 * timer and, when the unit has a watchdog, a ping timer. Reloading, ReadyAfterReload and
 * ReloadFailed carry one reload through systemd's protocol. Stopping destroys both timers before
 * saying STOPPING=1, so no periodic message follows it.
 */
#include "headless/ServiceNotifier.h"

#include <QTimer>

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

constexpr uint64_t kMicrosecondsPerMs = 1000;
constexpr int kShortestWatchdogPingMs = 1;

} // namespace

CServiceNotifier::CServiceNotifier(std::function<std::string()> status)
    : status_(std::move(status)), enabled_(std::getenv("NOTIFY_SOCKET") != nullptr)
{
}

CServiceNotifier::~CServiceNotifier() = default;

void CServiceNotifier::Send(const std::string &state) const
{
    // A supervisor that went away costs nothing but the message.
    sd_notify(0, state.c_str());
}

void CServiceNotifier::Ready()
{
    // An empty prefix: only READY=1 and the status go out.
    ReadyWith({});
}

void CServiceNotifier::ReadyWith(const std::string &first)
{
    if (!enabled_)
        return;
    Send(first + "READY=1\nSTATUS=" + Status());
    // Calling this again replaces the old timers, whose destruction stops them.
    statusTimer_ = std::make_unique<QTimer>();
    connect(statusTimer_.get(), &QTimer::timeout, this, [this] { Send("STATUS=" + Status()); });
    statusTimer_->start(kStatusPeriodMs);

    // The unit's WatchdogSec reaches us as WATCHDOG_USEC; pinging at half of
    // it leaves a whole half for a busy loop to catch up.
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Example: WATCHDOG_USEC=30000000 gives 30000 ms, halved to 15000 ms. 1500 µs gives 1 ms,
        // halved to 0, then raised to 1. The INT32_MAX bound keeps the value within QTimer's int.
        const auto periodMs = static_cast<int>(
            std::min<uint64_t>(std::max<uint64_t>(usec / kMicrosecondsPerMs / 2, kShortestWatchdogPingMs), INT32_MAX));
        watchdog_ = std::make_unique<QTimer>();
        connect(watchdog_.get(), &QTimer::timeout, this, [this] { Send("WATCHDOG=1"); });
        watchdog_->start(periodMs);
        // The first ping goes out now rather than one period later.
        Send("WATCHDOG=1");
    }
}

void CServiceNotifier::Reloading()
{
    if (!enabled_)
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // systemd wants CLOCK_MONOTONIC in microseconds: tv_sec 12 with tv_nsec 345678000 gives
    // 12345678.
    const auto usec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
    Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec) + "\nSTATUS=reloading");
}

void CServiceNotifier::ReadyAfterReload()
{
    ReadyWith("MAINPID=" + std::to_string(getpid()) + "\n");
}

void CServiceNotifier::ReloadFailed(const std::string &why)
{
    if (enabled_)
        Send("READY=1\nSTATUS=reload failed: " + why);
}

void CServiceNotifier::Stopping()
{
    // The timers are reset even without NOTIFY_SOCKET, though they are empty then.
    statusTimer_.reset();
    watchdog_.reset();
    if (enabled_)
        Send("STOPPING=1\nSTATUS=stopping");
}
