// The index tool's command-line parser on arbitrary argument lists (NUL-separated in the input), with
// arbitrary option strings: every call must move on through the arguments, so that parsing ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "indexmaker/core/GetOption.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    // The first line is the option string; the rest are the arguments.
    std::string::size_type nl = input.find('\n');
    std::string options = nl == std::string::npos ? "f:" : input.substr(0, nl);
    std::string rest = nl == std::string::npos ? input : input.substr(nl + 1);
    std::vector<std::string> args{"QVXIndexMaker"};
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type end = rest.find('\0', start);
        args.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    GetOptionState state;
    state.reportErrors = 0;
    size_t budget = rest.size() + args.size() + 2;
    for (;;) {
        const int index = state.index, position = state.position;
        int c = GetOption(state, argc, argv.data(), options.c_str(), nullptr);
        if (c == -1)
            break;
        if (state.index < index || (state.index == index && state.position <= position) || --budget == 0)
            std::abort();  // no progress
        if (state.argument && (state.index > argc || state.argument != argv[state.index - 1]))
            std::abort();
    }
    return 0;
}
