#include <dov/kiv/detail/BindingLoader.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace dov::kiv::detail {
namespace {

// The directory holding this library, with a trailing slash; empty when unknown.
std::string ownDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ownDirectory), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::string path(info.dli_fname);
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

struct Opened {
    std::mutex mutex;
    std::map<std::string, void*> handles;
};

// Opens a library once; handles are never closed, since objects made by the library may
// live until the process ends.
void* openLibrary(const std::string& fileName) {
    // Never destroyed: an entity may be made on one thread while another runs the exit handlers.
    static auto* const opened = new Opened;
    std::lock_guard<std::mutex> lock(opened->mutex);
    auto& handles = opened->handles;
    if (auto found = handles.find(fileName); found != handles.end()) {
        return found->second;
    }
    std::string errors;
    const std::string directory = ownDirectory();
    void* handle = nullptr;
    if (!directory.empty()) {
        handle = dlopen((directory + fileName).c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (handle == nullptr) {
            errors = dlerror();
        }
    }
    if (handle == nullptr) {
        handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
    if (handle == nullptr) {
        const char* error = dlerror();
        throw KivException("Cannot load library " + fileName + ": " + (error != nullptr ? error : errors));
    }
    handles.emplace(fileName, handle);
    // The library and what it brought along have set up their statics: the end of the process
    // comes before their teardown too.
    util::ProcessEnd::renew();
    return handle;
}

void* findSymbol(const std::string& fileName, const std::string& symbol) {
    void* handle = openLibrary(fileName);
    dlerror();
    void* address = dlsym(handle, symbol.c_str());
    if (address == nullptr) {
        throw KivException("Library " + fileName + " has no entry point " + symbol);
    }
    return address;
}

} // namespace

std::string bindingLibraryName(const std::string& binding, const std::string& libraryName) {
    return "libkiv-" + binding + "-" + libraryName + ".so";
}

void* findEntryPoint(const std::string& binding, const std::string& libraryName, const std::string& kind,
                     const std::string& traitName) {
    return findSymbol(bindingLibraryName(binding, libraryName), "generated_" + binding + "_" + kind + "_" + traitName);
}

void* findRuntimeSymbol(const std::string& binding, const std::string& symbol) {
    return findSymbol("libkiv-" + binding + ".so", symbol);
}

} // namespace dov::kiv::detail
