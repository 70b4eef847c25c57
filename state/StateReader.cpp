/*
 * Parses a blob in place, without copying it. Open checks the header's magic, version and zero
 * reserved half, then keeps the bytes after it. Each Next cuts one record (a two-byte type, a
 * four-byte length, then the body) off the front. Number and Bytes then consume that record's
 * fields in order, each field led by a one-byte kind. A damaged record sets failed_, which every
 * later Next returns; a field error only fails that call and consumes nothing.
 */
#include "state/StateReader.h"

#include <cstring>

namespace {

uint64_t LoadLittle(std::string_view bytes, std::size_t at, std::size_t count)
{
    // Little-endian: byte i lands at bits 8*i, so bytes 34 12 read at `at` give 0x1234. Callers
    // check that at + count fits before calling.
    uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

} // namespace

std::string_view CStateReader::Describe(Status status)
{
    switch (status) {
    case Status::Ok:
        return "ok";
    case Status::End:
        return "no record left";
    case Status::BadMagic:
        return "not a state blob";
    case Status::UnknownVersion:
        return "a state blob of a version this build does not read";
    case Status::Truncated:
        return "truncated record or field";
    case Status::Oversize:
        return "record longer than allowed";
    case Status::WrongKind:
        return "field missing or of another kind";
    }
    return "unknown";
}

CStateReader::Status CStateReader::Open(std::string_view blob)
{
    opened_ = false;
    if (blob.size() < StateFormat::kHeaderSize ||
        std::memcmp(blob.data(), StateFormat::kMagic.data(), StateFormat::kMagic.size()) != 0)
        return Status::BadMagic;
    // Stored before the version check, so Version reports what a rejected blob claims.
    version_ = static_cast<uint16_t>(LoadLittle(blob, StateFormat::kMagic.size(), 2));
    // The reserved half is for flags of a later layout: one this build does
    // not know would be misread.
    const auto reserved = LoadLittle(blob, StateFormat::kMagic.size() + 2, 2);
    if (version_ != StateFormat::kVersion || reserved != 0)
        return Status::UnknownVersion;
    rest_ = blob.substr(StateFormat::kHeaderSize);
    // Clears what an earlier blob left behind, so one reader can be opened again on new bytes.
    record_ = {};
    failed_ = Status::Ok;
    opened_ = true;
    return Status::Ok;
}

CStateReader::Status CStateReader::Next(uint16_t &type)
{
    if (!opened_)
        return Status::BadMagic;
    if (failed_ != Status::Ok)
        return failed_;
    // Cleared first so that fields left over from the previous record cannot be read after End or
    // a failure.
    record_ = {};
    if (rest_.empty())
        return Status::End;
    if (rest_.size() < StateFormat::kRecordHeaderSize)
        return failed_ = Status::Truncated;
    const uint64_t length = LoadLittle(rest_, 2, 4);
    // Checked before truncation, so a huge claimed length reports Oversize even when the blob is
    // short. The subtraction below cannot wrap, because the size check above held.
    if (length > StateFormat::kMaxRecordLength)
        return failed_ = Status::Oversize;
    if (length > rest_.size() - StateFormat::kRecordHeaderSize)
        return failed_ = Status::Truncated;
    type = static_cast<uint16_t>(LoadLittle(rest_, 0, 2));
    record_ = rest_.substr(StateFormat::kRecordHeaderSize, length);
    rest_.remove_prefix(StateFormat::kRecordHeaderSize + length);
    return Status::Ok;
}

bool CStateReader::PeekKind(StateFormat::FieldKind &kind) const
{
    if (record_.empty())
        return false;
    kind = static_cast<StateFormat::FieldKind>(record_[0]);
    return true;
}

CStateReader::Status CStateReader::Number(uint64_t &value)
{
    StateFormat::FieldKind kind{};
    if (!PeekKind(kind) || kind != StateFormat::FieldKind::Number)
        return Status::WrongKind;
    if (record_.size() < StateFormat::kNumberFieldSize)
        return Status::Truncated;
    // The eight value bytes follow the kind byte at offset 0.
    value = LoadLittle(record_, 1, 8);
    record_.remove_prefix(StateFormat::kNumberFieldSize);
    return Status::Ok;
}

CStateReader::Status CStateReader::Bytes(std::string_view &bytes)
{
    StateFormat::FieldKind kind{};
    if (!PeekKind(kind) || kind != StateFormat::FieldKind::Bytes)
        return Status::WrongKind;
    if (record_.size() < StateFormat::kBytesFieldHeader)
        return Status::Truncated;
    const uint64_t length = LoadLittle(record_, 1, 4);
    if (length > record_.size() - StateFormat::kBytesFieldHeader)
        return Status::Truncated;
    bytes = record_.substr(StateFormat::kBytesFieldHeader, length);
    record_.remove_prefix(StateFormat::kBytesFieldHeader + length);
    return Status::Ok;
}
