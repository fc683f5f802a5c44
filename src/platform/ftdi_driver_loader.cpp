/*
 * Fills a table of driver function pointers from a shared library picked at run time. The
 * constructor tries its candidates in order through load, which opens one and resolves every name,
 * or else leaves the module closed and the table null. Each load clears m_error first, so after
 * several attempts it tells only about the last.
 */
#include "platform/ftdi_driver_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace vn::platform {

namespace {

// The folder of the running executable, with a trailing slash; empty when
// the link cannot be read.
std::string executableFolder()
{
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    const std::string exe(path, static_cast<size_t>(length));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

void *openLibrary(const std::string &library, std::string &error)
{
    // RTLD_NODELETE keeps the library mapped after the last dlclose.
    void *module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!module) {
        const char *message = dlerror();
        error = message ? message : "cannot load " + library;
    }
    return module;
}

template <typename Function>
bool resolve(void *module, const char *name, Function &function, std::string &error)
{
    function = reinterpret_cast<Function>(dlsym(module, name));
    // Keeps the first missing name; later ones find error already filled.
    if (!function && error.empty())
        error = std::string("driver library lacks ") + name;
    return function != nullptr;
}

} // namespace

FtdiDriver::FtdiDriver()
{
    const char *chosen = std::getenv(ftdiDriverLibraryVariable);
    if (chosen && *chosen) {
        // A chosen library that fails is final: the default is not tried after it.
        load(chosen);
        return;
    }
    for (const std::string &folder : {executableFolder(), std::string(TONVALE_FTDI_DRIVER_BUILD_DIR "/")}) {
        const std::string path = folder + defaultFtdiDriverLibrary;
        // A file that exists but fails to load does not end the search.
        if (!folder.empty() && access(path.c_str(), F_OK) == 0) {
            load(path);
            if (isLoaded())
                return;
        }
    }
    load(defaultFtdiDriverLibrary);
}

FtdiDriver::~FtdiDriver()
{
    if (m_module)
        dlclose(m_module);
}

void FtdiDriver::load(const std::string &library)
{
    m_error.clear();
    m_module = openLibrary(library, m_error);
    if (m_module && !resolveAll()) {
        dlclose(m_module);
        m_module = nullptr;
        // Names found before the missing one still point into the closed library.
        static_cast<FtdiDriverFunctions &>(*this) = {};
    }
}

bool FtdiDriver::resolveAll()
{
    bool ok = true;
// resolve stands left of && so that it runs for every name, even after a failure.
#define TV_RESOLVE(name) ok = resolve(m_module, #name, name, m_error) && ok;
    TV_FT_FUNCTIONS(TV_RESOLVE)
#undef TV_RESOLVE
    return ok;
}

} // namespace vn::platform
