#pragma once

namespace dov::kiv {

// Names by which the runtime finds the binding of an interface type: `libraryName` is the
// module ("vornif"), `name` the module, an underscore and the class ("vornif_BlockArgs").
// Each interface library declares and defines the specialisations of its own types:
//
//   template <> struct KivTypeTraits<vornif::BlockArgs, true> {
//       static const char* libraryName;
//       static const char* name;
//   };
//
// The flag is false only for the asynchronous servant form of a command interface.
template <typename T, bool B>
struct KivTypeTraits;

} // namespace dov::kiv
