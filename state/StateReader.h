// Reads a state blob (layout in StateFormat.h) from bytes that may be
// anything: every length is checked against what is left before it is used,
// nothing is copied, and a failure says why and leaves the outputs untouched.
// The bytes must outlive the reader and every view it hands out.
#pragma once

#include "state/StateFormat.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

class CStateReader {
public:
    enum class Status {
        Ok,
        End,            // no record left
        BadMagic,       // not a state blob (or shorter than its header)
        UnknownVersion, // a blob of a version this build does not read
        Truncated,      // a record or field runs past the end of what holds it
        Oversize,       // a record claims more than kMaxRecordLength
        WrongKind,      // the next field is not of the kind asked for, or none is left
    };
    // A short text for the operator ("truncated record", ...).
    static std::string_view Describe(Status status);

    // Checks the header. Ok, BadMagic or UnknownVersion (also for a reserved
    // half that is not 0); version gets the
    // blob's version whenever the header is readable.
    Status Open(std::string_view blob);
    uint16_t Version() const { return version_; }

    // The next record: Ok with type, its fields then readable in order; End
    // after the last one; Truncated or Oversize (and every later call the
    // same) for a damaged blob.
    Status Next(uint16_t &type);
    // The next field of the current record. WrongKind when it is of the
    // other kind or the record has no field left; Truncated when it runs past
    // its record.
    Status Number(uint64_t &value);
    Status Bytes(std::string_view &bytes);
    // The kind of the next field of the current record; false at its end.
    bool PeekKind(StateFormat::FieldKind &kind) const;

private:
    std::string_view rest_;   // the records not read yet
    std::string_view record_; // the current record's fields not read yet
    uint16_t version_ = 0;
    Status failed_ = Status::Ok; // set once the blob is found damaged
    bool opened_ = false;
};
