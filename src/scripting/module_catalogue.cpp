/*
 * Walks folders for files whose stem ends in ".module", reads each as YAML and returns the ones
 * that pass as ScriptModule records. The collect method calls scanFolder for each folder with
 * empty filters; scanFolder hands each candidate to parseDescriptor and keeps the record only if
 * it comes back valid. The methods share no state: everything travels in the record, whose
 * descriptorPath must be set before parsing.
 */
#include "scripting/module_catalogue.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace vnlua {

namespace {

// A key counts only when it is there and not null.
std::optional<std::string> text(const YAML::Node &map, const char *key)
{
    // IsDefined goes first because IsNull throws on the node that a missing key gives. A value
    // that is a list or a mapping makes the conversion throw, which parseDescriptor turns into an
    // invalid module.
    const YAML::Node node = map[key];
    if (!node.IsDefined() || node.IsNull())
        return std::nullopt;
    return node.as<std::string>();
}

// Empty and "ALL" match everything; otherwise the filter must occur in the
// upper-cased value (the filter itself is taken as given).
bool matches(std::string value, const std::string &filter)
{
    // The filter "DSP" finds "MyDsp1", compared as "MYDSP1"; a filter with lower-case ASCII
    // letters finds nothing.
    if (filter.empty() || filter == "ALL")
        return true;
    // The unsigned char parameter matters: toupper is undefined for the negative values a plain
    // char can hold.
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return value.find(filter) != std::string::npos;
}

// The stem drops only the last extension: "eq.module.yaml" leaves "eq.module" and passes, while
// "eq.module" leaves "eq" and fails. The size test keeps the subtraction from wrapping round for
// shorter stems.
bool isDescriptor(const fs::path &path)
{
    const std::string stem = path.stem().string();
    static const std::string suffix = ".module";
    return stem.size() >= suffix.size() &&
           stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::list<ScriptModule> ModuleCatalogue::collect(const std::list<std::string> &folders)
{
    std::list<ScriptModule> modules;
    for (const std::string &folder : folders)
        modules.splice(modules.end(), scanFolder(folder, {}, {}));
    return modules;
}

std::list<ScriptModule> ModuleCatalogue::scanFolder(const std::string &folder,
                                                    const std::string &productFilter,
                                                    const std::string &testFilter)
{
    std::list<ScriptModule> modules;
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return modules;
    // Directory links are not followed, so a link loop cannot trap the walk;
    // an unreadable entry ends only its own branch.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        const fs::path &path = it->path();
        // Hidden entries are no modules: an import stages its archive in a
        // hidden folder beside the installed modules, and one that was cut
        // short must not show as a second copy of them.
        if (path.filename().string().starts_with('.')) {
            // Must come before the increment, which is what descends into a folder. Only entries
            // below the scanned folder are tested, so that folder may itself be hidden.
            it.disable_recursion_pending();
            continue;
        }
        if (!isDescriptor(path))
            continue;
        ScriptModule module;
        module.descriptorPath = fs::absolute(path, error).string();
        if (error) {
            error.clear();
            continue;
        }
        parseDescriptor(module, productFilter, testFilter);
        if (module.valid)
            modules.push_back(std::move(module));
    }
    return modules;
}

void ModuleCatalogue::parseDescriptor(ScriptModule &module, const std::string &productFilter,
                                      const std::string &testFilter)
{
    // Invalid until the last step, so each early return rejects the module. Fields filled before a
    // failure keep their values; callers must look at valid first.
    module.valid = false;
    module.hardware.clear();
    try {
        const YAML::Node root = YAML::LoadFile(module.descriptorPath);
        // An empty file loads as a null node and ends here.
        if (!root.IsMap())
            return;

        // Kept apart: valid falls on a missing key or script, matching on a filter that does not
        // fit. Product and Test serve only the filters and are not stored.
        bool valid = true;
        bool matching = true;
        if (const auto name = text(root, "Name"))
            module.name = *name;
        else
            valid = false;
        if (const auto description = text(root, "Description"))
            module.description = *description;
        else
            valid = false;
        if (const auto script = text(root, "Script"))
            module.script = *script;
        else
            valid = false;
        if (const auto product = text(root, "Product"))
            matching = matches(*product, productFilter) && matching;
        else
            valid = false;
        if (const auto test = text(root, "Test"))
            matching = matches(*test, testFilter) && matching;
        else
            valid = false;

        if (valid) {
            std::error_code error;
            const fs::path folder = fs::path(module.descriptorPath).parent_path();
            if (fs::is_directory(folder, error)) {
                // The script is sought relative to its descriptor: "main.lua" named in
                // "/m/eq.module.yaml" becomes "/m/main.lua". An absolute Script replaces the
                // folder.
                const fs::path script = folder / module.script;
                module.scriptPath = script.string();
                valid = fs::exists(script, error);
            } else {
                valid = false;
            }
        }

        const YAML::Node hardware = root["Hardware"];
        if (hardware.IsDefined() && !hardware.IsNull()) {
            // Hardware may be absent or null, but any other value than a list rejects the module.
            // Unknown names within the list are passed over, and repeated ones are kept.
            if (!hardware.IsSequence())
                return;
            for (const YAML::Node &kind : hardware) {
                const std::string value = kind.as<std::string>();
                if (value == "MASTERNODE")
                    module.hardware.push_back(HardwareKind::MASTERNODE);
                else if (value == "ANALOGDSP")
                    module.hardware.push_back(HardwareKind::ANALOGDSP);
            }
        }
        module.valid = valid && matching;
    } catch (const std::exception &) {
        // Unreadable or malformed: the module stays invalid.
        module.valid = false;
    }
}

// Resolving follows symbolic links and needs the file to exist, so a script deleted since the scan
// gives the empty text.
std::string ModuleCatalogue::canonicalScriptPath(const ScriptModule &module)
{
    std::error_code error;
    const fs::path path = fs::canonical(module.scriptPath, error);
    return error ? std::string() : path.string();
}

} // namespace vnlua
