// The relays of every call, keyed by Call-ID (exact bytes). Owns its relays;
// a relay leaves only through the two-pass idle sweep.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

class CSessionMedia;

class CSessionMediaList {
public:
    CSessionMediaList();
    ~CSessionMediaList();

    CSessionMedia *FindMedia(const std::string &callID) const;
    // The relay stored under callID, created (socket not opened) when absent.
    CSessionMedia *AddMedia(const std::string &callID);
    // Removes relays marked idle by the previous sweep, marks the others.
    void RemoveIdleMedia();
    size_t GetCount() const { return relays_.size(); }

private:
    std::unordered_map<std::string, std::unique_ptr<CSessionMedia>> relays_;
};
