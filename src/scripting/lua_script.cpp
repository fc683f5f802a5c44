// The file side of the State: script files, package.path and the module
// loader appended after the engine's own.
#include "scripting/lua_entry.h"
#include "scripting/lua_state.h"
#include "scripting/lua_state_p.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace vnlua {

namespace {

constexpr size_t scriptBlock = 2048;
constexpr size_t moduleBlock = 512;

struct StreamReader
{
    std::istream &stream;
    char buffer[scriptBlock];
    bool failed = false;
    int error = 0;
};

const char *streamReader(lua_State *, void *data, size_t *size)
{
    auto *reader = static_cast<StreamReader *>(data);
    errno = 0;
    reader->stream.read(reader->buffer, scriptBlock);
    *size = static_cast<size_t>(reader->stream.gcount());
    if (reader->stream.bad()) {
        reader->failed = true;
        reader->error = errno;
        *size = 0;
    }
    return *size ? reader->buffer : nullptr;
}

struct FileReader
{
    std::FILE *file = nullptr;
    bool extraLineEnd = false;
    char buffer[moduleBlock];
};

const char *fileReader(lua_State *, void *data, size_t *size)
{
    auto *reader = static_cast<FileReader *>(data);
    if (reader->extraLineEnd) {
        reader->extraLineEnd = false;
        *size = 1;
        return "\n";
    }
    if (std::feof(reader->file))
        return nullptr;
    *size = std::fread(reader->buffer, 1, moduleBlock, reader->file);
    return *size ? reader->buffer : nullptr;
}

// Pushes "cannot <what> <file>: <reason>" for the chunk name at index (the
// file name after its '@') and removes the name.
int fileError(lua_State *L, const char *what, int nameIndex, int error)
{
    const char *fileName = lua_tostring(L, nameIndex) + 1;
    lua_pushfstring(L, "cannot %s %s: %s", what, fileName, std::strerror(error));
    lua_remove(L, nameIndex);
    return LUA_ERRFILE;
}

// The engine's own file loading, rebuilt for the appended loader: a first
// line starting with '#' is skipped but still counted, and a precompiled
// chunk (starting with ESC) is read again in binary mode.
int loadFile(lua_State *L, const char *fileName)
{
    lua_pushfstring(L, "@%s", fileName);
    const int nameIndex = lua_gettop(L);
    FileReader reader;
    reader.file = std::fopen(fileName, "r");
    if (!reader.file)
        return fileError(L, "open", nameIndex, errno);
    errno = 0;
    int c = std::getc(reader.file);
    if (c == EOF) {
        const int error = errno;
        std::fclose(reader.file);
        return fileError(L, "open", nameIndex, error);
    }
    if (c == '#') {
        reader.extraLineEnd = true;
        while ((c = std::getc(reader.file)) != EOF && c != '\n') {
        }
        if (c == '\n')
            c = std::getc(reader.file);
    }
    if (c == LUA_SIGNATURE[0]) {
        reader.file = std::freopen(fileName, "rb", reader.file);
        if (!reader.file)
            return fileError(L, "reopen", nameIndex, errno);
        while ((c = std::getc(reader.file)) != EOF && c != LUA_SIGNATURE[0]) {
        }
        reader.extraLineEnd = false;
    }
    std::ungetc(c, reader.file);
    const int status = lua_load(L, fileReader, &reader, lua_tostring(L, nameIndex));
    const bool readFailed = std::ferror(reader.file);
    const int error = errno;
    std::fclose(reader.file);
    if (readFailed) {
        lua_settop(L, nameIndex);
        return fileError(L, "read", nameIndex, error);
    }
    lua_remove(L, nameIndex);
    return status;
}

// Looks for the module along package.<field>. Returns true with the file name;
// otherwise false with the "no file" lines pushed.
bool searchPath(lua_State *L, const char *name, const char *field, std::string &found)
{
    std::string module(name);
    for (char &c : module) {
        if (c == '.')
            c = '/';
    }
    lua_getglobal(L, LUA_LOADLIBNAME);
    if (lua_istable(L, -1))
        lua_getfield(L, -1, field);
    if (lua_type(L, -1) != LUA_TSTRING)
        luaL_error(L, "'package.%s' must be a string", field);
    const std::string path = lua_tostring(L, -1);
    lua_pop(L, 2);

    std::string notFound;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(';', start);
        if (end == std::string::npos)
            end = path.size();
        std::string candidate = path.substr(start, end - start);
        start = end + 1;
        if (candidate.empty())
            continue;
        for (size_t at = candidate.find('?'); at != std::string::npos;
             at = candidate.find('?', at + module.size()))
            candidate.replace(at, 1, module);
        std::error_code error;
        const bool exists = fs::exists(fs::path(candidate), error);
        if (error) {
            const std::string text = fs::filesystem_error("exists", fs::path(candidate), error).what();
            luaL_error(L, "%s", text.c_str());
        }
        if (exists) {
            found = std::move(candidate);
            return true;
        }
        notFound += "\n\tno file '" + candidate + "'";
    }
    lua_pushlstring(L, notFound.data(), notFound.size());
    return false;
}

// --- Native modules ----------------------------------------------------------
//
// Native code runs with the program's rights, so it is loaded only from the
// folders the host names (setNativeModuleFolders): never from the working
// folder, from LUA_CPATH or from a package.cpath a script wrote. Both ways in
// are checked: package.loadlib, and the engine's two C searchers of
// package.loaders, which are replaced because they load without it.

constexpr const char *nativeFoldersKey = "vnNativeFolders";

// True when the file (canonical) lies in one of the named folders.
bool inNativeFolder(lua_State *L, const std::string &file)
{
    bool inside = false;
    lua_getfield(L, LUA_REGISTRYINDEX, nativeFoldersKey);
    if (lua_istable(L, -1)) {
        const int count = static_cast<int>(lua_objlen(L, -1));
        for (int i = 1; i <= count && !inside; ++i) {
            lua_rawgeti(L, -1, i);
            size_t length = 0;
            const char *folder = lua_tolstring(L, -1, &length);
            inside = folder && file.size() > length && file.compare(0, length, folder, length) == 0 &&
                     file[length] == '/';
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    return inside;
}

// package.loadlib(path, symbol): the engine's own (upvalue 1) on the resolved
// path when it lies in a native folder, else its failure form (nil, the
// message, "open").
int checkedLoadlib(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    std::error_code error;
    const std::string file = fs::canonical(fs::path(path), error).string();
    if (error || !inNativeFolder(L, file)) {
        lua_pushnil(L);
        lua_pushfstring(L, "%s: native code is loaded only from the script library folders", path);
        lua_pushliteral(L, "open");
        return 3;
    }
    lua_settop(L, 2);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushlstring(L, file.data(), file.size());
    lua_pushvalue(L, 2);
    lua_call(L, 2, LUA_MULTRET);
    return lua_gettop(L) - 2;
}

// The C searchers along package.cpath, loading through the checked loadlib
// (upvalue 1). Upvalue 2 false: the module's own file and its luaopen_
// function; true: the file of the module's root name, for a submodule.
int nativeSearcher(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    const bool root = lua_toboolean(L, lua_upvalueindex(2));
    std::string fileName = name;
    if (root) {
        const size_t dot = fileName.find('.');
        if (dot == std::string::npos)
            return 0;
        fileName.resize(dot);
    }
    std::string file;
    if (!searchPath(L, fileName.c_str(), "cpath", file))
        return 1;
    // Text up to a '-' is no part of the function's name.
    std::string symbol = name;
    if (const size_t mark = symbol.find('-'); mark != std::string::npos)
        symbol.erase(0, mark + 1);
    for (char &c : symbol) {
        if (c == '.')
            c = '_';
    }
    symbol = "luaopen_" + symbol;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushlstring(L, file.data(), file.size());
    lua_pushlstring(L, symbol.data(), symbol.size());
    lua_call(L, 2, 3);
    if (!lua_isnil(L, -3)) {
        lua_pop(L, 2);
        return 1;
    }
    const char *where = lua_tostring(L, -1);
    if (root && where && std::strcmp(where, "init") == 0) {
        lua_pushfstring(L, "\n\tno module '%s' in file '%s'", name, file.c_str());
        return 1;
    }
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file.c_str(),
                      lua_tostring(L, -2));
}

} // namespace

void restrictNativeLoading(lua_State *L)
{
    lua_getglobal(L, LUA_LOADLIBNAME);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "cpath");
    lua_getfield(L, -1, "loadlib");
    lua_pushcclosure(L, entry<checkedLoadlib>, 1);
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, "loadlib");
    lua_getfield(L, -2, "loaders");
    if (lua_istable(L, -1)) {
        // The engine's C searcher and its root-name variant.
        for (int slot : {3, 4}) {
            lua_pushvalue(L, -2);
            lua_pushboolean(L, slot == 4);
            lua_pushcclosure(L, entry<nativeSearcher>, 2);
            lua_rawseti(L, -2, slot);
        }
    }
    lua_pop(L, 3);
}

void State::setNativeModuleFolders(const std::vector<std::string> &folders)
{
    std::vector<std::string> kept;
    for (const std::string &folder : folders) {
        if (folder.empty())
            continue;
        std::error_code error;
        const fs::path path = fs::canonical(fs::path(folder), error);
        if (!error && fs::is_directory(path, error))
            kept.push_back(path.string());
    }
    protect([&kept](lua_State *L) {
        std::string cpath;
        lua_createtable(L, static_cast<int>(kept.size()), 0);
        for (size_t i = 0; i < kept.size(); ++i) {
            lua_pushlstring(L, kept[i].data(), kept[i].size());
            lua_rawseti(L, -2, static_cast<int>(i) + 1);
            cpath += (cpath.empty() ? "" : ";") + kept[i] + "/?.so";
        }
        lua_setfield(L, LUA_REGISTRYINDEX, nativeFoldersKey);
        lua_getglobal(L, LUA_LOADLIBNAME);
        if (lua_istable(L, -1)) {
            lua_pushlstring(L, cpath.data(), cpath.size());
            lua_setfield(L, -2, "cpath");
        }
        lua_pop(L, 1);
    });
}

int fileLoader(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    std::string fileName;
    if (searchPath(L, name, "path", fileName) && loadFile(L, fileName.c_str()) != 0)
        return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, fileName.c_str(),
                          lua_tostring(L, -1));
    return 1;
}

void State::doFile(const std::string &path, const std::list<std::string> &arguments)
{
    std::lock_guard guard(*this);
    if (!luaState()) {
        reportError("cannot run " + path + ": the Lua engine is closed");
        return;
    }
    std::string folder = fs::path(path).parent_path().string();
    if (folder.empty())
        folder = ".";
    folder += '/';
    protect([&folder](lua_State *L) { setPackagePath(L, folder); });

    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        reportError("cannot open " + path + ": " + std::strerror(errno));
        return;
    }
    std::string error = runStream(stream, path, arguments);
    if (!error.empty())
        reportError(std::move(error));
}

void State::addPackagePath(const std::string &folder)
{
    const std::string text = fs::path(folder).string();
    protect([&text](lua_State *L) { setPackagePath(L, text); });
}

void State::setPackagePath(lua_State *L, const std::string &folder)
{
    lua_getglobal(L, LUA_LOADLIBNAME);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_getfield(L, -1, "path");
    if (!lua_isstring(L, -1)) {
        lua_pop(L, 2);
        return;
    }
    const std::string previous = lua_tostring(L, -1);
    lua_pop(L, 1);
    std::error_code error;
    const fs::path absolute = fs::absolute(fs::path(folder), error);
    if (error) {
        const std::string text = fs::filesystem_error("absolute", fs::path(folder), error).what();
        luaL_error(L, "%s", text.c_str());
    }
    const std::string base = absolute.string() + '/';
    const std::string path = fmt::format("{0};{1};{2};{3};{4}", previous, base + "?.lua", base + "?.luo",
                                         base + "lib/?.lua", base + "lib/?.luo");
    lua_pushlstring(L, path.data(), path.size());
    lua_setfield(L, -2, "path");
    lua_pop(L, 1);
}

std::string State::runStream(std::istream &stream, const std::string &chunkName,
                             const std::list<std::string> &arguments)
{
    StreamReader reader{stream, {}};
    return part()->runChunk(
        [&](lua_State *L) {
            const int status = lua_load(L, streamReader, &reader, chunkName.c_str());
            if (!reader.failed)
                return status;
            // Never run the part read before the failure.
            lua_pop(L, 1);
            const std::string error = "cannot read " + chunkName + ": " + std::strerror(reader.error);
            lua_pushlstring(L, error.data(), error.size());
            return LUA_ERRFILE;
        },
        arguments);
}

} // namespace vnlua
