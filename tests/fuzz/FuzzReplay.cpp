// Runs a fuzz target over the inputs kept in the tree (the seeds and every input that once
// found a fault), so that the default build keeps them fixed without libFuzzer: the target's
// checks abort on a broken rule, and the sanitizer builds see what it touches.

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(dir);
    }
    if (names.empty()) {
        std::fprintf(stderr, "no inputs in %s\n", directory.c_str());
        return 1;
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::ifstream in(directory + "/" + name, std::ios::binary);
        const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::printf("%s (%zu bytes)\n", name.c_str(), input.size());
        std::fflush(stdout);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
    std::printf("%zu inputs replayed\n", names.size());
    return 0;
}
