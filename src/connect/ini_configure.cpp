#include "connect/ini_configure.h"

#include "platform/archive_tool.h"
#include "platform/termination_signals.h"

#include <QSettings>
#include <QString>
#include <QVariant>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vndsp::connect {

namespace {

constexpr const char *FolderPrefix = "tonvale-device-";
constexpr const char *FileName = "device.ini";

// Whether a name is the prefix and count characters of a set.
bool shapedAs(std::string_view name, std::string_view prefix, size_t count, std::string_view characters)
{
    return name.size() == prefix.size() + count && name.substr(0, prefix.size()) == prefix &&
           name.find_first_not_of(characters, prefix.size()) == std::string_view::npos;
}

// What a run leaves in its folder: the file, a download's part and a
// write's temporary file where the system has no unnamed ones (all three
// readable by their owner only, as the file a write replaces), and the
// settings' write lock (made with the user's default mode; it holds only
// the writer's process id, name and host). A user's copy beside them,
// whatever its name, is not the program's.
bool isOwnEntry(std::string_view name, const struct stat &status)
{
    constexpr std::string_view hex = "0123456789abcdef";
    constexpr std::string_view alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string file = FileName;
    if (!S_ISREG(status.st_mode))
        return false;
    const bool privateFile = (status.st_mode & 07777) == 0600;
    if (name == file + ".lock")
        return status.st_size <= 1024;
    if (!privateFile)
        return false;
    if (name == file)
        return true;
    constexpr std::string_view part = ".part";
    if (name.size() > part.size() && name.substr(name.size() - part.size()) == part)
        return shapedAs(name.substr(0, name.size() - part.size()), file + ".", 8, hex);
    return shapedAs(name, file + ".", 6, alnum);
}

// A fresh folder of mode 0700 in the temporary folder: no other user can
// create, replace or read anything inside it.
fs::path makePrivateFolder()
{
    const fs::path pattern = fs::temp_directory_path() / (std::string(FolderPrefix) + "XXXXXX");
    std::string buffer = pattern.string();
    std::vector<char> text(buffer.begin(), buffer.end());
    text.push_back('\0');
    if (!mkdtemp(text.data()))
        throw fs::filesystem_error("cannot create the device configuration folder", pattern,
                                   std::error_code(errno, std::generic_category()));
    return fs::path(text.data());
}

// The folders of live objects, for the exits that skip their destructors:
// a termination signal, and exit() (a script may call it). At a signal this
// only reads them and makes plain system calls.
struct LiveFolder
{
    std::atomic<bool> taken{false};
    std::atomic<int> fd{-1};
    std::atomic<pid_t> owner{0}; // a forked child's exit leaves its parent's folders
    char path[PATH_MAX] = {};
};
LiveFolder liveFolders[8];

// Removes what lies in a folder and the folder, with system calls only.
void removeFolderNow(int fd, const char *path)
{
    struct Entry
    {
        std::uint64_t inode;
        std::int64_t next;
        unsigned short length;
        unsigned char type;
        char name[1];
    };
    alignas(8) char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (long got; (got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0;) {
        for (long at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const Entry *>(buffer + at);
            const bool dots = entry->name[0] == '.' &&
                              (entry->name[1] == 0 || (entry->name[1] == '.' && entry->name[2] == 0));
            if (!dots)
                ::unlinkat(fd, entry->name, 0);
            at += entry->length;
        }
    }
    ::rmdir(path);
}

void removeLiveFolders()
{
    for (LiveFolder &folder : liveFolders) {
        if (folder.owner.load() != ::getpid())
            continue;
        const int fd = folder.fd.exchange(-1);
        if (fd >= 0)
            removeFolderNow(fd, folder.path);
    }
}

void removeLeftDeviceFolders()
{
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    if (!error)
        vn::platform::removeLeftFolders(temporary.string(), {FolderPrefix, isOwnEntry});
}

// Once per process: what earlier runs that were killed left goes (the
// folders of runs still going are locked, and those made since this run
// started are not looked at), and the exits that skip destructors are
// covered: exit(), and a termination signal where the program handles them.
void prepareProcess()
{
    static std::once_flag once;
    std::call_once(once, [] {
        removeLeftDeviceFolders();
        std::atexit(removeLiveFolders);
        vn::platform::addTerminationCleanup(removeLiveFolders);
    });
}

LiveFolder *registerLive(const std::string &path, int fd)
{
    if (fd < 0 || path.size() >= PATH_MAX)
        return nullptr;
    for (LiveFolder &folder : liveFolders) {
        if (!folder.taken.exchange(true)) {
            std::memcpy(folder.path, path.c_str(), path.size() + 1);
            folder.owner.store(::getpid());
            folder.fd.store(fd);
            return &folder;
        }
    }
    return nullptr;
}

} // namespace

class IniConfigurePrivate
{
public:
    fs::path folder;
    std::string fileName;
    int lock = -1; // the folder, locked while the object lives
    LiveFolder *live = nullptr;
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

IniConfigure::IniConfigure(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<IniConfigurePrivate>())
{
    prepareProcess();
    d->folder = makePrivateFolder();
    d->fileName = (d->folder / FileName).string();
    d->lock = vn::platform::lockFolder(d->folder.string());
    d->live = registerLive(d->folder.string(), d->lock);
}

IniConfigure::~IniConfigure()
{
    // Off the list first, so that a signal meanwhile does not use the
    // descriptor closed here.
    if (d->live) {
        d->live->fd.store(-1);
        d->live->taken.store(false);
    }
    std::error_code ignored;
    fs::remove_all(d->folder, ignored);
    if (d->lock >= 0)
        ::close(d->lock);
}

void IniConfigure::removeStaleFolders()
{
    removeLeftDeviceFolders();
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

IniConfigure::Kept IniConfigure::keep() const
{
    Kept kept;
    QSettings settings(QString::fromStdString(d->fileName), QSettings::IniFormat);
    for (const auto &[id, name] : d->keyNames) {
        settings.beginGroup(QString::fromLatin1(groupName(id)));
        const QString key = QString::fromLatin1(name);
        // As the settings read it (a text with commas is a list): written
        // back, it gives the same line.
        std::optional<QVariant> text;
        if (settings.contains(key))
            text = settings.value(key);
        settings.endGroup();
        kept.entries.emplace_back(id, std::move(text));
    }
    return kept;
}

void IniConfigure::restore(const Kept &kept)
{
    if (!fs::is_regular_file(fs::status(d->fileName)))
        return;
    // Through the settings object, not as bytes: Qt's per-process cache of
    // the parsed file would miss a rewrite of the same size within its
    // time stamp's resolution.
    QSettings settings(QString::fromStdString(d->fileName), QSettings::IniFormat);
    for (const auto &[id, text] : kept.entries) {
        const auto key = d->keyNames.find(id);
        if (key == d->keyNames.end())
            continue;
        settings.beginGroup(QString::fromLatin1(groupName(id)));
        if (text)
            settings.setValue(QString::fromLatin1(key->second), *text);
        else
            settings.remove(QString::fromLatin1(key->second));
        settings.endGroup();
    }
    settings.sync();
}

} // namespace vndsp::connect
