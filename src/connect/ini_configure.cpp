#include "connect/ini_configure.h"

#include <QSettings>
#include <QString>
#include <QVariant>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace vndsp::connect {

class IniConfigurePrivate
{
public:
    fs::path folder;
    std::string fileName;
    std::map<int, const char *> keyNames{
        {0, "type"},    {1, "name"},   {2, "pin"},        {3, "autoconnect"},  {4, "autopair"},
        {5, "micgain"}, {6, "vol_rx"}, {7, "vol_player"}, {8, "vol_ringtone"}, {9, "vol_beep"},
    };

    const char *keyName(int id) const
    {
        const auto it = keyNames.find(id);
        if (it == keyNames.end())
            throw std::out_of_range("invalid map<K, T> key");
        return it->second;
    }
};

namespace {

// A fresh folder of mode 0700 in the temporary folder: no other user can
// create, replace or read anything inside it.
fs::path makePrivateFolder()
{
    const fs::path pattern = fs::temp_directory_path() / "tonvale-device-XXXXXX";
    std::string buffer = pattern.string();
    std::vector<char> text(buffer.begin(), buffer.end());
    text.push_back('\0');
    if (!mkdtemp(text.data()))
        throw fs::filesystem_error("cannot create the device configuration folder", pattern,
                                   std::error_code(errno, std::generic_category()));
    return fs::path(text.data());
}

} // namespace

IniConfigure::IniConfigure(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<IniConfigurePrivate>())
{
    d->folder = makePrivateFolder();
    d->fileName = (d->folder / "device.ini").string();
}

IniConfigure::~IniConfigure()
{
    std::error_code ignored;
    fs::remove_all(d->folder, ignored);
}

std::string IniConfigure::fileName() const
{
    return d->fileName;
}

const char *IniConfigure::groupName(int id)
{
    if (id == 0)
        return "vehicle";
    if (id >= 1 && id <= 4)
        return "bluetooth";
    if (id >= 5 && id <= 9)
        return "fc6000audio";
    return "";
}

ConfigValue IniConfigure::value(int id) const
{
    QSettings settings(QString::fromStdString(d->fileName), QSettings::IniFormat);
    settings.beginGroup(QString::fromLatin1(groupName(id)));
    const QVariant stored = settings.value(QString::fromLatin1(d->keyName(id)));
    switch (stored.typeId()) {
    case QMetaType::Int:
        return stored.toInt();
    case QMetaType::QString:
        return stored.toString().toStdString();
    default:
        return 0;
    }
}

void IniConfigure::setValue(int id, const ConfigValue &value)
{
    // Throws for a file-system error other than a missing path.
    if (!fs::is_regular_file(fs::status(d->fileName)))
        return;
    const auto key = d->keyNames.find(id);
    if (key == d->keyNames.end() || value.index() == 1)
        return;
    // An int goes in as its decimal text: the same bytes in the file, and
    // Qt's per-process cache of the parsed file then hands back the text
    // that a later process would read, not the int.
    const QString text = value.index() == 0 ? QString::number(std::get<int>(value))
                                            : QString::fromStdString(std::get<std::string>(value));
    QSettings settings(QString::fromStdString(d->fileName), QSettings::IniFormat);
    settings.beginGroup(QString::fromLatin1(groupName(id)));
    settings.setValue(QString::fromLatin1(key->second), text);
    settings.endGroup();
    settings.sync();
}

} // namespace vndsp::connect
