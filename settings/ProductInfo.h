// The program's name, version and the texts that every front end shows the
// operator in the same words: the console's window and status line, headless
// mode's output.
#pragma once

namespace ProductInfo {

inline constexpr const char *kProgram = "sip-tunnel-server";
inline constexpr const char *kVersion = "5.4";
// kVersion and the build's suffix, if it was given one: what --version, the
// log and the metrics name.
extern const char *const kVersionText;
inline constexpr const char *kCaption = "Dremsal SIP Tunneling Server - v5.4";
inline constexpr const char *kTextRunning = "TUNNELING SERVER IS RUNNING.";
inline constexpr const char *kTextNotRunning = "TUNNELING SERVER IS NOT RUNNING.";

} // namespace ProductInfo
