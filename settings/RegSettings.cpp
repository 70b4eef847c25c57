#include "settings/RegSettings.h"

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr const char *kStoreName = "DremsalEncryptTunnel";
constexpr size_t kNumberBytes = 4;

// Little-endian, as a 32-bit number lies in memory; a shorter area is padded
// with zeros.
uint32_t LoadLittleEndian(const QByteArray &bytes)
{
    std::array<unsigned char, kNumberBytes> first{};
    std::memcpy(first.data(), bytes.constData(), std::min(kNumberBytes, static_cast<size_t>(bytes.size())));
    return static_cast<uint32_t>(first[0]) | static_cast<uint32_t>(first[1]) << 8 |
           static_cast<uint32_t>(first[2]) << 16 | static_cast<uint32_t>(first[3]) << 24;
}

// A stored value as the bytes a reader sees. Texts are written as byte
// arrays (any 8-bit content survives the INI file); numbers come back as
// their decimal text and are told apart by the type.
enum class Kind { Text, Number };

bool ReadRaw(const std::string &name, QByteArray &bytes, Kind &kind)
{
    // One file per user; every operation opens it and handles one value.
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, kStoreName);
    const QVariant value = store.value(QString::fromLatin1(name));
    if (!value.isValid())
        return false;
    if (value.typeId() == QMetaType::QByteArray) {
        bytes = value.toByteArray();
        kind = Kind::Text;
    } else {
        bool isNumber = false;
        const uint number = value.toString().toUInt(&isNumber);
        if (isNumber) {
            bytes = QByteArray(static_cast<int>(kNumberBytes), '\0');
            for (size_t i = 0; i < kNumberBytes; ++i)
                bytes[static_cast<int>(i)] = static_cast<char>((number >> (8 * i)) & 0xFF);
            kind = Kind::Number;
        } else {
            bytes = value.toString().toLatin1();
            kind = Kind::Text;
        }
    }
    return bytes.size() <= CRegSettings::kReadLimit;
}

int Write(const std::string &name, const QVariant &value)
{
    // One file per user; every operation opens it and handles one value.
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, kStoreName);
    store.setValue(QString::fromLatin1(name), value);
    store.sync();
    return store.status() == QSettings::NoError ? 1 : 0;
}

} // namespace

int CRegSettings::ReadString(const std::string &name, std::string &out) const
{
    out.clear();
    QByteArray bytes;
    Kind kind = Kind::Text;
    if (!ReadRaw(name, bytes, kind))
        return 0;
    if (kind == Kind::Number) {
        out = std::to_string(LoadLittleEndian(bytes));
        return 1;
    }
    // A text that fills the whole read area leaves no room for its end.
    const size_t length = strnlen(bytes.constData(), static_cast<size_t>(bytes.size()));
    if (length == static_cast<size_t>(kReadLimit))
        return 0;
    out.assign(bytes.constData(), length);
    return 1;
}

int CRegSettings::ReadDword(const std::string &name, uint32_t &out) const
{
    QByteArray bytes;
    Kind kind = Kind::Text;
    if (!ReadRaw(name, bytes, kind))
        return 0;
    // Whatever the stored type, the first four bytes are the number: a text
    // "8891" reads as 0x31393838.
    out = LoadLittleEndian(bytes);
    return 1;
}

int CRegSettings::ReadBool(const std::string &name, int &out) const
{
    out = 0;
    uint32_t number = 0;
    if (ReadDword(name, number) == 0)
        return 0;
    out = number == 1 ? 1 : 0;
    return 1;
}

int CRegSettings::WriteString(const std::string &name, const std::string &text) const
{
    return Write(name, QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

int CRegSettings::WriteDword(const std::string &name, uint32_t value) const
{
    return Write(name, QVariant::fromValue(value));
}

int CRegSettings::WriteBool(const std::string &name, int flag) const
{
    return WriteDword(name, flag == 1 ? 1u : 0u);
}

std::string CRegSettings::FileName()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, kStoreName).fileName().toStdString();
}
