#pragma once

#include <string>

namespace dov::kiv::detail {

// "libkiv-<binding>-<libraryName>.so", the library of one module's binding.
std::string bindingLibraryName(const std::string& binding, const std::string& libraryName);

// The exported generated_<binding>_<kind>_<traitName> of the module's binding library. The
// library is looked for beside libkiv.so, then by plain name through the loader's search
// path, and stays loaded for the life of the process. A missing library or entry point is a
// KivException naming it.
void* findEntryPoint(const std::string& binding, const std::string& libraryName, const std::string& kind,
                     const std::string& traitName);

// An exported symbol of a runtime library ("libkiv-<binding>.so"), found the same way.
void* findRuntimeSymbol(const std::string& binding, const std::string& symbol);

} // namespace dov::kiv::detail
