// The state blob: what a writer builds reads back field for field, and a
// reader given damaged or foreign bytes says why and reads nothing beyond.
#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Status = CStateReader::Status;

std::string TwoRecords()
{
    CStateWriter writer;
    writer.Begin(7);
    writer.Number(0);
    writer.Number(UINT64_MAX);
    writer.Bytes(std::string("a\0b", 3));
    writer.Bytes("");
    EXPECT_TRUE(writer.End());
    writer.Begin(65535);
    EXPECT_TRUE(writer.End());
    return writer.Blob();
}

// Reads the blob from TwoRecords in order. A read of the wrong kind must not use up the field, so
// Number still finds the 0 right after Bytes was refused.
TEST(StateBlob, ReadsBackWhatWasWrittenFieldForField)
{
    const std::string blob = TwoRecords();
    CStateReader reader;
    ASSERT_EQ(reader.Open(blob), Status::Ok);
    EXPECT_EQ(reader.Version(), StateFormat::kVersion);
    uint16_t type = 0;
    ASSERT_EQ(reader.Next(type), Status::Ok);
    EXPECT_EQ(type, 7);
    uint64_t number = 1;
    std::string_view bytes;
    // The refused Bytes read leaves the reader at the same field, which the Number read below then
    // takes.
    EXPECT_EQ(reader.Bytes(bytes), Status::WrongKind) << "a number comes first";
    ASSERT_EQ(reader.Number(number), Status::Ok);
    EXPECT_EQ(number, 0u);
    ASSERT_EQ(reader.Number(number), Status::Ok);
    EXPECT_EQ(number, UINT64_MAX);
    ASSERT_EQ(reader.Bytes(bytes), Status::Ok);
    EXPECT_EQ(bytes, std::string_view("a\0b", 3));
    ASSERT_EQ(reader.Bytes(bytes), Status::Ok);
    EXPECT_TRUE(bytes.empty());
    // Running out of fields inside a record is reported as WrongKind, not End; End is kept for the
    // end of the blob, as the last Next shows.
    EXPECT_EQ(reader.Number(number), Status::WrongKind) << "the record has no field left";
    ASSERT_EQ(reader.Next(type), Status::Ok);
    EXPECT_EQ(type, 65535);
    EXPECT_EQ(reader.Next(type), Status::End);
}

// Next must jump over fields left unread, so the reader must move by the record's stored length
// and not by the fields it has read.
TEST(StateBlob, FieldsLeftUnreadAreSkippedWithTheirRecord)
{
    const std::string blob = TwoRecords();
    CStateReader reader;
    ASSERT_EQ(reader.Open(blob), Status::Ok);
    uint16_t type = 0;
    ASSERT_EQ(reader.Next(type), Status::Ok);
    ASSERT_EQ(reader.Next(type), Status::Ok);
    EXPECT_EQ(type, 65535);
}

// The bytes field alone is kMaxRecordLength long, and the record also holds that field's kind and
// length, so its size is over the bound. End then reports false and drops only that record. The
// record begun after it is still written and read, and Records counts 1.
TEST(StateBlob, RecordBeyondTheBoundIsLeftOutByTheWriter)
{
    CStateWriter writer;
    writer.Begin(1);
    writer.Bytes(std::string(StateFormat::kMaxRecordLength, 'x'));
    EXPECT_FALSE(writer.End());
    writer.Begin(2);
    writer.Number(5);
    EXPECT_TRUE(writer.End());
    EXPECT_EQ(writer.Records(), 1u);
    CStateReader reader;
    ASSERT_EQ(reader.Open(writer.Blob()), Status::Ok);
    uint16_t type = 0;
    ASSERT_EQ(reader.Next(type), Status::Ok);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(reader.Next(type), Status::End);
}

// Writes the lowest `bytes` bytes of value, low byte first. For example, LittleEndian(258, 2)
// gives "\x02\x01", and any higher bytes are dropped.
std::string LittleEndian(uint64_t value, std::size_t bytes)
{
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// Eight bytes: the magic, a 2-byte version and a 2-byte reserved half that must be zero. So
// good.substr(0, 7) cuts into it.
const std::string kHeader = std::string("STSB") + LittleEndian(StateFormat::kVersion, 2) + LittleEndian(0, 2);

// A damaged blob: what Open says, then what the first Next says.
struct DamagedCase {
    const char *name;
    std::string blob;
    Status open;
    Status next;
};

TEST(StateBlob, DamagedOrForeignBytesAreRefusedWithTheirReason)
{
    const std::string good = TwoRecords();
    // After a refused Open, Next answers BadMagic whatever Open said. Each record header is a
    // 2-byte type and a 4-byte length. A length over the bound gives Oversize rather than
    // Truncated, even when the blob is also too short, and UINT32_MAX gives Oversize too. Cutting
    // the last byte damages only the second record's header, so the first Next still reads record
    // 7.
    const std::vector<DamagedCase> cases = {
        {"empty", "", Status::BadMagic, Status::BadMagic},
        {"header cut short", good.substr(0, 7), Status::BadMagic, Status::BadMagic},
        {"another magic", "STSX" + good.substr(4), Status::BadMagic, Status::BadMagic},
        {"a later version", std::string("STSB") + LittleEndian(StateFormat::kVersion + 1, 2) + LittleEndian(0, 2),
         Status::UnknownVersion, Status::BadMagic},
        {"version 0", std::string("STSB") + LittleEndian(0, 2) + LittleEndian(0, 2), Status::UnknownVersion,
         Status::BadMagic},
        {"reserved half set", std::string("STSB") + LittleEndian(StateFormat::kVersion, 2) + LittleEndian(1, 2),
         Status::UnknownVersion, Status::BadMagic},
        {"header alone", kHeader, Status::Ok, Status::End},
        {"record header cut short", kHeader + LittleEndian(1, 2) + LittleEndian(0, 3), Status::Ok, Status::Truncated},
        {"record longer than the blob", kHeader + LittleEndian(1, 2) + LittleEndian(10, 4) + "abc", Status::Ok,
         Status::Truncated},
        {"record beyond the bound", kHeader + LittleEndian(1, 2) + LittleEndian(StateFormat::kMaxRecordLength + 1, 4),
         Status::Ok, Status::Oversize},
        {"record length of 4 GiB", kHeader + LittleEndian(1, 2) + LittleEndian(UINT32_MAX, 4), Status::Ok,
         Status::Oversize},
        {"last record cut short", good.substr(0, good.size() - 1), Status::Ok, Status::Ok},
    };
    for (const DamagedCase &row : cases) {
        SCOPED_TRACE(row.name);
        CStateReader reader;
        EXPECT_EQ(reader.Open(row.blob), row.open);
        uint16_t type = 0;
        EXPECT_EQ(reader.Next(type), row.next);
    }
}

// The fields inside a record that is whole: each read stays within it.
struct FieldCase {
    const char *name;
    std::string fields;
    Status number;
    Status bytes;
};

// Inside a record, kind 1 is an 8-byte number and kind 2 is a 4-byte length followed by that many
// bytes.
TEST(StateBlob, FieldsThatRunPastTheirRecordAreRefused)
{
    const std::vector<FieldCase> cases = {
        {"number cut short", "\x01" + LittleEndian(5, 7), Status::Truncated, Status::WrongKind},
        {"bytes length cut short", "\x02" + LittleEndian(1, 3), Status::WrongKind, Status::Truncated},
        {"bytes longer than the record", "\x02" + LittleEndian(4, 4) + "abc", Status::WrongKind, Status::Truncated},
        {"bytes of 4 GiB", "\x02" + LittleEndian(UINT32_MAX, 4) + "abc", Status::WrongKind, Status::Truncated},
        {"unknown kind", "\x03" + LittleEndian(5, 8), Status::WrongKind, Status::WrongKind},
        {"no field", "", Status::WrongKind, Status::WrongKind},
    };
    for (const FieldCase &row : cases) {
        SCOPED_TRACE(row.name);
        // The record's length is set to exactly the size of its fields, so the record is whole and
        // only the field reads can fail.
        const std::string blob = kHeader + LittleEndian(9, 2) + LittleEndian(row.fields.size(), 4) + row.fields;
        // Each case is read once as a number and once as bytes, each time by a fresh reader at the
        // record's first field.
        for (int asBytes = 0; asBytes < 2; ++asBytes) {
            CStateReader reader;
            ASSERT_EQ(reader.Open(blob), Status::Ok);
            uint16_t type = 0;
            ASSERT_EQ(reader.Next(type), Status::Ok);
            uint64_t number = 42;
            std::string_view bytes = "untouched";
            if (asBytes != 0) {
                EXPECT_EQ(reader.Bytes(bytes), row.bytes);
            } else {
                EXPECT_EQ(reader.Number(number), row.number);
            }
            // A read that fails must leave its output as it was, so 42 and "untouched" must
            // survive.
            if ((asBytes != 0 ? row.bytes : row.number) != Status::Ok) {
                EXPECT_EQ(number, 42u);
                EXPECT_EQ(bytes, "untouched");
            }
            // After a failed field read, Next still skips the whole record by its length and
            // reaches the end.
            EXPECT_EQ(reader.Next(type), Status::End) << "the damaged record is skipped whole";
        }
    }
}

} // namespace
