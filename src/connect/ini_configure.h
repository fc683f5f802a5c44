#pragma once

#include "connect/connect_types.h"

#include <QObject>
#include <QVariant>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vndsp::connect {

class IniConfigurePrivate;

// The local copy of the device's own configuration file (vehicle type,
// Bluetooth settings, audio levels), read and written by small key ids.
//
// The file lives in a folder that only this user can enter, created for the
// object and removed with it, also at exit() and at a termination signal the
// program handles: the file holds the device's Bluetooth PIN and is readable
// by its owner only. The file itself appears only when a download writes it;
// values change only in such an existing file. Every call opens its own settings object, so the
// class keeps no state between calls and needs no lock.
class IniConfigure : public QObject
{
    Q_OBJECT

public:
    // Creates the private folder; throws std::filesystem::filesystem_error
    // when it cannot be created.
    explicit IniConfigure(QObject *parent = nullptr);
    ~IniConfigure() override;

    // Removes the folders with their files that runs which were killed left
    // in the temporary folder: only folders of this shape, this user, mode
    // 0700, made before this run, not in use, holding only what a run
    // leaves there. The first object of a process does this by itself.
    static void removeStaleFolders();

    // Where downloads put the device's file and uploads take it from.
    std::string fileName() const;

    // "vehicle" for 0, "bluetooth" for 1-4, "fc6000audio" for 5-9, else empty.
    static const char *groupName(int id);

    // The key's value: an int or a text; an absent key (or a missing file)
    // reads as the int 0. Throws std::out_of_range for an unknown id.
    ConfigValue value(int id) const;
    // Stores an int (as its decimal text) or a text and writes the file at
    // once. Does nothing unless the file exists as a regular file, for a
    // 64-bit value or for an unknown id.
    void setValue(int id, const ConfigValue &value);

    // What the file holds under every key id (absent keys as absent), to put
    // back with restore() when the device did not take a change.
    struct Kept
    {
        std::vector<std::pair<int, std::optional<QVariant>>> entries;
    };
    Kept keep() const;
    // Writes the kept entries back and removes the keys kept as absent.
    // Does nothing unless the file exists as a regular file.
    void restore(const Kept &kept);

private:
    std::unique_ptr<IniConfigurePrivate> d;
};

} // namespace vndsp::connect
