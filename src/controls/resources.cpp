/*
 * Finds resources in tables of TEmbeddedResource records: either the program's own
 * EqirResourceTable, or the table of that name exported by a shared library opened with dlopen.
 * FindInTable upper-cases the wanted name and binary-searches the table; the Load functions copy
 * the bytes it finds into a stream or a string.
 */
#include "controls/resources.h"

#include "controls/embedded_resource.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>

namespace eqir {

namespace {

using TResourceTableFn = const TEmbeddedResource* (*)(std::size_t*);

/// Names in the table are upper-case and sorted byte-wise.
std::optional<std::string_view> FindInTable(TResourceTableFn tableFn, std::string_view name) {
    std::size_t count = 0;
    const TEmbeddedResource* table = tableFn(&count);
    // The table holds upper-case names, so "logo_png" is looked up as "LOGO_PNG".
    const std::string wanted = UpperCase(name);
    const TEmbeddedResource* end = table + count;
    // lower_bound with strcmp needs the table sorted byte-wise.
    const TEmbeddedResource* it =
        std::lower_bound(table, end, wanted, [](const TEmbeddedResource& e, const std::string& n) {
            return std::strcmp(e.Name, n.c_str()) < 0;
        });
    // lower_bound returns the first entry not below the name, so only an exact match counts as
    // found.
    if (it == end || wanted != it->Name) {
        return std::nullopt;
    }
    // The view points into the table's own storage and stays valid only while the module that
    // holds the table is loaded.
    return std::string_view(it->Bytes->Data, it->Bytes->Size);
}

/// A shared library loaded for one call.
class TLoadedModule {
public:
    // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps them out of the global
    // namespace. A failed load leaves handle_ null, which Table reports as nullptr.
    explicit TLoadedModule(const std::string& name)
        : handle_(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~TLoadedModule() {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    TLoadedModule(const TLoadedModule&) = delete;
    TLoadedModule& operator=(const TLoadedModule&) = delete;

    TResourceTableFn Table() const {
        if (handle_ == nullptr) {
            return nullptr;
        }
        return reinterpret_cast<TResourceTableFn>(dlsym(handle_, "EqirResourceTable"));
    }

private:
    void* handle_;
};

void WriteBytes(std::ostream& stream, std::string_view bytes) {
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

std::optional<std::string_view> FindProgramResource(std::string_view resourceName) {
    return FindInTable(&EqirResourceTable, resourceName);
}

bool LoadResourceToStream(const std::string& moduleName, std::string_view resourceName,
                          std::ostream& stream) {
    if (moduleName.empty()) {
        return LoadProgramResource(resourceName, stream);
    }
    // The library stays loaded until the function returns, and the destructor closes it on every
    // exit path.
    TLoadedModule module(moduleName);
    TResourceTableFn table = module.Table();
    if (table == nullptr) {
        return false;
    }
    // The bytes live in the library: copy them before it is released.
    std::optional<std::string_view> bytes = FindInTable(table, resourceName);
    if (!bytes) {
        return false;
    }
    WriteBytes(stream, *bytes);
    return true;
}

bool LoadProgramResource(std::string_view resourceName, std::ostream& stream) {
    std::optional<std::string_view> bytes = FindProgramResource(resourceName);
    if (!bytes) {
        return false;
    }
    WriteBytes(stream, *bytes);
    return true;
}

bool LoadResourceText(std::string_view resourceName, std::string& text) {
    std::optional<std::string_view> bytes = FindProgramResource(resourceName);
    if (!bytes) {
        return false;
    }
    // Splitting the text into lines and joining them again is what makes every line end in CR LF.
    text = TStringList(*bytes).Text();
    return true;
}

} // namespace eqir
