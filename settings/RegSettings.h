// The operator's five settings, kept per user between runs: an INI file
// "DremsalEncryptTunnel.conf" in the user's XDG config folder (honours
// XDG_CONFIG_HOME), values "ListenIP", "ListenPort", "RemoteIP", "RemotePort",
// "Diagnostic". Stateless; every operation returns 1 on success, 0 on failure.
#pragma once

#include <cstdint>
#include <string>

class CRegSettings {
public:
    static constexpr int kReadLimit = 2000; // bytes; larger values read as missing

    // out is set to empty first; on success it holds the stored text.
    int ReadString(const std::string &name, std::string &out) const;
    // On failure out is left untouched.
    int ReadDword(const std::string &name, uint32_t &out) const;
    // out is set to 0 first; 1 only when the stored number is exactly 1.
    int ReadBool(const std::string &name, int &out) const;
    int WriteString(const std::string &name, const std::string &text) const;
    int WriteDword(const std::string &name, uint32_t value) const;
    int WriteBool(const std::string &name, int flag) const;
    // Where the store lies, for messages about its values.
    static std::string FileName();
};
