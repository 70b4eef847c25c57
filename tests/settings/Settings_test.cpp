// The settings store: defaults when missing, round trips, the on/off rule,
// the read limit and a number stored as text.
#include "settings/RegSettings.h"

#include "media/RelayPorts.h"
#include "settings/ServerSettings.h"

#include <QSettings>

#include <gtest/gtest.h>

namespace {

// Fixture that empties the native user-scope store for the application name before and after each
// test. Stored values therefore never pass from one test to the next or stay behind.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear()
    {
        QSettings store(QSettings::NativeFormat, QSettings::UserScope, "DremsalEncryptTunnel");
        store.clear();
        // sync writes the clearing out before any read runs.
        store.sync();
    }
    CRegSettings settings;
};

TEST_F(SettingsTest, MissingValuesFailAndLeaveTheDefaults)
{
    // Primed values show what a miss does. ReadString clears the text, ReadDword leaves the number
    // as it was and ReadBool sets 0, and each of them returns 0.
    std::string text = "stale";
    EXPECT_EQ(settings.ReadString("ListenIP", text), 0);
    EXPECT_EQ(text, "");
    uint32_t port = 8891;
    EXPECT_EQ(settings.ReadDword("ListenPort", port), 0);
    EXPECT_EQ(port, 8891u);
    int on = 1;
    EXPECT_EQ(settings.ReadBool("Diagnostic", on), 0);
    EXPECT_EQ(on, 0);
}

TEST_F(SettingsTest, ValuesRoundTripUnderTheirNames)
{
    // Control and high bytes, separators, brackets, slashes, blanks and quotes must all come back
    // byte for byte.
    const std::string odd = "10.0.0.1\x01\xff=;[x]\\/ \"quoted\"";
    ASSERT_EQ(settings.WriteString("ListenIP", odd), 1);
    // An empty string is stored, so reading it returns 1 with an empty text, not the 0 of a
    // missing value.
    ASSERT_EQ(settings.WriteString("RemoteIP", ""), 1);
    // The largest 32-bit number must survive the store unchanged.
    ASSERT_EQ(settings.WriteDword("ListenPort", 0xFFFFFFFFu), 1);
    ASSERT_EQ(settings.WriteDword("RemotePort", 5070), 1);
    ASSERT_EQ(settings.WriteBool("Diagnostic", 1), 1);

    std::string text;
    EXPECT_EQ(settings.ReadString("ListenIP", text), 1);
    EXPECT_EQ(text, odd);
    text = "stale";
    EXPECT_EQ(settings.ReadString("RemoteIP", text), 1);
    EXPECT_EQ(text, "");
    uint32_t number = 0;
    EXPECT_EQ(settings.ReadDword("ListenPort", number), 1);
    EXPECT_EQ(number, 0xFFFFFFFFu);
    EXPECT_EQ(settings.ReadDword("RemotePort", number), 1);
    EXPECT_EQ(number, 5070u);
    int on = 0;
    EXPECT_EQ(settings.ReadBool("Diagnostic", on), 1);
    EXPECT_EQ(on, 1);
}

TEST_F(SettingsTest, OnlyAStoredOneReadsAsOn)
{
    // The -1 is cast to 0xFFFFFFFF. Of 0, 1, 2 and that value, only 1 reads as on.
    for (const int flag : {0, 1, 2, -1}) {
        SCOPED_TRACE(flag);
        ASSERT_EQ(settings.WriteDword("Diagnostic", static_cast<uint32_t>(flag)), 1);
        // Priming with -5 shows that ReadBool writes on every read, 0 for anything but a stored 1.
        int on = -5;
        EXPECT_EQ(settings.ReadBool("Diagnostic", on), 1);
        EXPECT_EQ(on, flag == 1 ? 1 : 0);
    }
    // WriteBool stores 1 only for 1.
    ASSERT_EQ(settings.WriteBool("Diagnostic", 7), 1);
    int on = -5;
    settings.ReadBool("Diagnostic", on);
    EXPECT_EQ(on, 0);
}

TEST_F(SettingsTest, NumberStoredAsTextIsReadByItsFirstFourBytes)
{
    // A text stored under a name that is normally read as a number.
    ASSERT_EQ(settings.WriteString("ListenPort", "8891"), 1);
    uint32_t number = 0;
    EXPECT_EQ(settings.ReadDword("ListenPort", number), 1);
    EXPECT_EQ(number, 0x31393838u); // '8' '8' '9' '1', little-endian
    ASSERT_EQ(settings.WriteString("ListenPort", "A"), 1);
    EXPECT_EQ(settings.ReadDword("ListenPort", number), 1);
    // "A" is a single byte, and the 0x41 expected shows the three missing bytes read as zero.
    EXPECT_EQ(number, 0x41u);
}

TEST_F(SettingsTest, ValuesBeyondTheReadLimitAreMissing)
{
    struct Row {
        size_t length;
        bool readable;
    };
    // 1999 bytes is the longest text that reads back. From 2000 bytes on, ReadString returns 0 and
    // clears the text, just as for a missing value.
    for (const Row row : {Row{1999, true}, Row{2000, false}, Row{2001, false}}) {
        SCOPED_TRACE(row.length);
        const std::string big(row.length, 'h');
        ASSERT_EQ(settings.WriteString("RemoteIP", big), 1);
        std::string text = "stale";
        EXPECT_EQ(settings.ReadString("RemoteIP", text), row.readable ? 1 : 0);
        EXPECT_EQ(text, row.readable ? big : "");
    }
    // The key now holds the last, 2001-byte text, so ReadDword treats it as missing too and leaves
    // 42 alone.
    uint32_t untouched = 42;
    EXPECT_EQ(settings.ReadDword("RemoteIP", untouched), 0);
    EXPECT_EQ(untouched, 42u);
}

// The relay port range is read by both front ends, written by neither (the
// console has no field for it), and its default is the relays' own range.
TEST_F(SettingsTest, MediaPortsAreReadWithTheirDefaultAndNeverStored)
{
    CServerSettings loaded;
    // With the store empty, Load falls back to kDefaultMediaPorts, which must parse to the relays'
    // own default min and max.
    loaded.Load();
    EXPECT_EQ(loaded.mediaPorts, CServerSettings::kDefaultMediaPorts);
    int min = 0;
    int max = 0;
    ASSERT_TRUE(CRelayPorts::ParseRange(loaded.mediaPorts, min, max));
    EXPECT_EQ(min, CRelayPorts::kDefaultMin);
    EXPECT_EQ(max, CRelayPorts::kDefaultMax);

    ASSERT_EQ(settings.WriteString("MediaPorts", "20000-20999"), 1);
    // Priming with "stale" shows that Load replaces mediaPorts with the stored text.
    loaded.mediaPorts = "stale";
    loaded.Load();
    EXPECT_EQ(loaded.mediaPorts, "20000-20999");

    loaded.mediaPorts = "30000-30099";
    // Stores a different range, yet the stored text stays 20000-20999, so Store writes no
    // MediaPorts.
    loaded.Store();
    std::string text;
    EXPECT_EQ(settings.ReadString("MediaPorts", text), 1);
    EXPECT_EQ(text, "20000-20999");
}

} // namespace
