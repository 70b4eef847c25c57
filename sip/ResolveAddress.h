// Address text (dotted quad or host name) to an IPv4 address in network byte
// order; 0 when neither the numeric conversion nor a name lookup works.
#pragma once

#include <cstdint>
#include <string>

// Blocks the calling thread during a name lookup; the numeric conversion is
// tried first, so dotted addresses never cause one. "255.255.255.255" reads
// like a failed conversion and goes to the lookup.
uint32_t ResolveAddress(const std::string &text);
