// Builds a state blob (layout in StateFormat.h) in memory: a record is begun,
// given its fields in order and ended, which writes its length.
#pragma once

#include "state/StateFormat.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CStateWriter {
public:
    // Starts the blob with the header of version (the current one unless a
    // test asks for another).
    explicit CStateWriter(uint16_t version = StateFormat::kVersion);

    // Begins a record of type; one record at a time.
    void Begin(uint16_t type);
    void Number(uint64_t value);
    // At most kMaxRecordLength bytes in a record with its other fields: a
    // record that would be longer makes End return false.
    void Bytes(std::string_view bytes);
    // Ends the record. False (and the record left out) when it grew beyond
    // kMaxRecordLength or no record was begun.
    bool End();

    // The blob so far (ended records only once the current one has ended).
    const std::string &Blob() const { return blob_; }
    std::size_t Records() const { return records_; }

private:
    std::string blob_;
    std::size_t recordStart_ = 0;
    bool open_ = false;
    std::size_t records_ = 0;
};
