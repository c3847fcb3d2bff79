// Loads one shared library into a process that has loaded nothing of ours, resolving every
// symbol at once, and checks that the libraries it is built against came in with it.
//
//   load_alone <library> [<dependency file name>...]

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: load_alone <library> [<dependency>...]\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    int missing = 0;
    for (int i = 2; i < argc; ++i) {
        // RTLD_NOLOAD finds a library only if it is loaded already, here as a dependency.
        void* dependency = dlopen(argv[i], RTLD_NOW | RTLD_NOLOAD);
        if (dependency == nullptr) {
            std::fprintf(stderr, "%s did not bring in %s\n", argv[1], argv[i]);
            ++missing;
        } else {
            dlclose(dependency);
        }
    }
    dlclose(library);
    return missing == 0 ? 0 : 1;
}
