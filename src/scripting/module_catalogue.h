#pragma once

#include <list>
#include <string>
#include <vector>

namespace vnlua {

// Hardware that a script module says it drives.
enum class HardwareKind {
    MASTERNODE = 0,
    ANALOGDSP = 1,
};

// One script module found on disk: a Lua script with its descriptor file.
struct ScriptModule
{
    std::string descriptorPath;
    std::string name;
    std::string description;
    std::string script;
    std::string scriptPath;
    std::vector<HardwareKind> hardware;
    bool valid = false;
};

// Finds script modules: every "<name>.module.<ext>" descriptor below a folder,
// a YAML mapping with Name, Description, Script, Product and Test (and an
// optional Hardware list). Nothing here throws or reports: a descriptor that
// cannot be read, parsed or checked just adds no module.
class ModuleCatalogue
{
public:
    // Every valid module under the folders, folder by folder in order; a
    // folder listed twice gives its modules twice.
    static std::list<ScriptModule> collect(const std::list<std::string> &folders);
    // The valid modules under one folder, matching both filters.
    static std::list<ScriptModule> scanFolder(const std::string &folder, const std::string &productFilter,
                                              const std::string &testFilter);
    // Fills the module from the descriptor at its descriptorPath and sets valid.
    static void parseDescriptor(ScriptModule &module, const std::string &productFilter,
                                const std::string &testFilter);
    // The canonical absolute script path; empty when it cannot be made.
    static std::string canonicalScriptPath(const ScriptModule &module);
};

} // namespace vnlua
