// Numbered audio both ways for end-to-end tests: two UDP sockets on 127.0.0.1
// per call (its two phones' media), driven by a thread of their own so that
// the test's main thread may wait on programs meanwhile. Each socket sends an
// RTP packet every 40 ms to where it was pointed, numbered from 0 and stamped
// with its time of sending, and notes every packet that reaches it with the
// kernel's time of arrival. Afterwards, per direction: the numbers in the
// order they came and the longest silence the path caused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class CNumberedAudio {
public:
    // Between two packets of one direction: a phone's 40 ms packets, so that
    // the many processes on a call's path stay within two shared cores.
    static constexpr std::chrono::milliseconds kInterval{40};
    static constexpr int kPacketBytes = 332; // 12 of RTP header, 40 ms of G.711

    enum class Side { Caller = 0, Callee = 1 };

    // What one direction of a call carried: from side to the other.
    struct Direction {
        int sent = 0;
        std::vector<int> received; // numbers in the order of arrival
        // The longest silence the path caused between two packets (or before
        // the first), in ns: the arrival gap less any lateness of the sender.
        int64_t longestGapNs = 0;
        int64_t longestGapEndNs = 0; // CLOCK_REALTIME of the arrival that ended it
        int64_t longestDelayNs = 0;  // sending to arrival, the largest
        int strangers = 0;           // packets not from the other side of this call
    };

    // Opens two sockets per call; Good() is false when one could not be opened.
    explicit CNumberedAudio(int calls);
    ~CNumberedAudio();
    CNumberedAudio(const CNumberedAudio &) = delete;
    CNumberedAudio &operator=(const CNumberedAudio &) = delete;

    bool Good() const { return good_; }
    // The local port of side's socket: the media port its phone offers.
    int Port(int call, Side side) const;
    // Where side's packets go (the port its phone was answered with, on
    // 127.0.0.1). A call sends once both its sides are pointed, before Start or after.
    void PointAt(int call, Side side, int port);
    void Start();
    // No packet is sent after this; arrivals are still noted.
    void StopSending();
    // Ends the thread; the directions are final after this.
    void Stop();
    Direction From(int call, Side side) const;
    // CLOCK_REALTIME in ns, the clock of the times above.
    static int64_t Now();

private:
    struct Stream {
        int fd = -1;
        int port = 0;
        int peerPort = 0; // where to send; 0 until pointed
        int sent = 0;
        int64_t firstSendNs = 0; // the schedule of this stream starts here
        std::vector<int> numbers;
        std::vector<int64_t> sentNs;
        std::vector<int64_t> arrivedNs;
        int strangers = 0;
    };
    void Run();
    void SendDue(int64_t nowNs);
    void ReceiveAll(std::size_t index);
    static std::size_t Index(int call, Side side)
    {
        return static_cast<std::size_t>(call) * 2 + static_cast<int>(side);
    }

    std::vector<Stream> streams_;
    bool good_ = true;
    mutable std::mutex mutex_; // guards every Stream's peerPort and what it noted
    std::atomic<bool> sending_{true};
    std::atomic<bool> running_{false};
    std::thread thread_;
};
