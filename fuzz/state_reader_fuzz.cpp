// The state blob's reader on any bytes: it never reads outside them, and a
// blob it reads whole, written again field for field, gives the same bytes.
// Then each record goes to the class that reads its type (relays with their
// records, the relays' clock, ended calls' outcomes, the status page's
// history), which takes it or refuses it, never more.
#include "media/SessionMediaList.h"
#include "net/StatusHistory.h"
#include "records/CallOutcomes.h"
#include "state/StateReader.h"
#include "state/StateWriter.h"

#include <memory>
#include <string>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view blob(reinterpret_cast<const char *>(data), size);
    CStateReader reader;
    if (reader.Open(blob) != CStateReader::Status::Ok)
        return 0;
    CStateWriter copy(reader.Version());
    bool whole = true;
    uint16_t type = 0;
    CStateReader::Status status;
    while ((status = reader.Next(type)) == CStateReader::Status::Ok) {
        copy.Begin(type);
        StateFormat::FieldKind kind{};
        while (reader.PeekKind(kind)) {
            uint64_t number = 0;
            std::string_view bytes;
            if (kind == StateFormat::FieldKind::Number && reader.Number(number) == CStateReader::Status::Ok) {
                copy.Number(number);
            } else if (kind == StateFormat::FieldKind::Bytes && reader.Bytes(bytes) == CStateReader::Status::Ok) {
                copy.Bytes(bytes);
            } else {
                whole = false;
                break;
            }
        }
        if (!copy.End())
            std::abort();
    }
    if (status == CStateReader::Status::End && whole && copy.Blob() != blob)
        std::abort();

    using Record = StateFormat::Record;
    CStateReader records;
    records.Open(blob);
    CSessionMediaList table;
    CCallOutcomes outcomes;
    auto history = std::make_unique<CStatusHistory>();
    std::string error;
    while (records.Next(type) == CStateReader::Status::Ok) {
        switch (static_cast<Record>(type)) {
        case Record::Relay:
            table.ImportRelay(records, {}, error);
            break;
        case Record::MediaClock:
            table.ImportClock(records, error);
            break;
        case Record::CallOutcomes:
            outcomes.ReadState(records);
            break;
        case Record::StatusHistory:
            history->ReadState(records);
            break;
        default:
            break;
        }
    }
    // What was taken is usable: records of every relay, ticks to their ends.
    for (const CCallRecord &record : table.LiveRecords())
        outcomes.Observe(record);
    for (int second = 0; second < 3; ++second)
        table.Tick();
    return 0;
}
