// The tunnel client's command line.
#pragma once

#include <string>

class CClientOptions {
public:
    static constexpr const char *kDefaultLocalIp = "127.0.0.1";
    static constexpr int kDefaultLocalPort = 5070;

    // Reads argv. Returns false with error set when the line is unusable;
    // help or version is set (and the result true) when --help or --version
    // was asked for.
    bool Parse(int argc, char **argv, std::string &error);
    static std::string Usage();

    bool help = false;
    bool version = false;
    std::string serverHost; // tunnel server, dotted quad or host name
    int serverPort = 0;
    std::string localIp = kDefaultLocalIp;
    int localPort = kDefaultLocalPort; // 0: the system chooses
};
