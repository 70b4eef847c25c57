/*
 * Writes the header at construction. For each record it puts a type and a zero length, appends
 * kind-tagged fields, and patches in the real length at End. A record counts only if End finds it
 * within kMaxRecordLength; otherwise its bytes are cut back off.
 */
#include "state/StateWriter.h"

namespace {

void PutLittle(std::string &out, uint64_t value, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void PatchLittle32(std::string &out, std::size_t at, uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

} // namespace

CStateWriter::CStateWriter(uint16_t version)
{
    blob_.append(StateFormat::kMagic.data(), StateFormat::kMagic.size());
    PutLittle(blob_, version, 2);
    PutLittle(blob_, 0, 2);
    static_assert(StateFormat::kMagic.size() + 2 + 2 == StateFormat::kHeaderSize);
}

void CStateWriter::Begin(uint16_t type)
{
    // A record that was never ended is dropped before the next one begins.
    if (open_)
        blob_.resize(recordStart_);
    recordStart_ = blob_.size();
    open_ = true;
    PutLittle(blob_, type, 2);
    PutLittle(blob_, 0, 4);
}

void CStateWriter::Number(uint64_t value)
{
    if (!open_)
        return;
    blob_.push_back(static_cast<char>(StateFormat::FieldKind::Number));
    PutLittle(blob_, value, 8);
}

void CStateWriter::Bytes(std::string_view bytes)
{
    if (!open_)
        return;
    // Longer than any record may be: the record fails at its end, without
    // copying what would be thrown away.
    if (bytes.size() > StateFormat::kMaxRecordLength) {
        // Grows the record to exactly one byte past the limit, so the check in End fails and cuts
        // the record off.
        blob_.resize(recordStart_ + StateFormat::kRecordHeaderSize + StateFormat::kMaxRecordLength + 1);
        return;
    }
    blob_.push_back(static_cast<char>(StateFormat::FieldKind::Bytes));
    PutLittle(blob_, bytes.size(), 4);
    blob_.append(bytes);
}

bool CStateWriter::End()
{
    if (!open_)
        return false;
    open_ = false;
    const std::size_t length = blob_.size() - recordStart_ - StateFormat::kRecordHeaderSize;
    if (length > StateFormat::kMaxRecordLength) {
        blob_.resize(recordStart_);
        return false;
    }
    // Offset 2 skips the type, matching where the reader loads the length.
    PatchLittle32(blob_, recordStart_ + 2, static_cast<uint32_t>(length));
    ++records_;
    return true;
}
