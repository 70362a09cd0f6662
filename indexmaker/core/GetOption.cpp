#include "indexmaker/core/GetOption.h"

#include <cstring>

GetOptionState g_getOption;

namespace {

enum { kErrorColon = 1, kErrorUnknown = 2, kErrorNoArgument = 3, kErrorLongOption = 4 };

int Fail(GetOptionState& s, std::FILE* err, int error, int argIndex, int charPos, int c,
         const char* arg = nullptr) {
    s.errorChar = c;
    if (s.reportErrors && err) {
        std::fprintf(err, "Error in argument %d, char %d: ", argIndex, charPos + 1);
        switch (error) {
        case kErrorColon: std::fputs(": in flags\n", err); break;
        case kErrorUnknown: std::fprintf(err, "option not found %c\n", c); break;
        case kErrorNoArgument: std::fprintf(err, "no argument for option %c\n", c); break;
        case kErrorLongOption: std::fprintf(err, "option not found %s\n", arg); break;
        default: std::fputs("unknown\n", err); break;
        }
    }
    return '?';
}

// Steps past the character at the current position: on to the next character of the group, or out of
// the group to the next argument when none is left.
void Advance(GetOptionState& s, const char* arg) {
    if (arg[s.position + 1] != '\0') {
        ++s.position;
    } else {
        ++s.index;
        s.position = 0;
    }
}

}  // namespace

int GetOption(int argc, char* const* argv, const char* options) {
    return GetOption(g_getOption, argc, argv, options, stderr);
}

int GetOption(GetOptionState& s, int argc, char* const* argv, const char* options, std::FILE* err) {
    if (s.reset) {
        s.position = 0;
        s.reset = 0;
    }
    s.argument = nullptr;
    if (s.index >= argc || argv == nullptr || argv[s.index] == nullptr)
        return -1;
    const char* arg = argv[s.index];
    if (s.position == 0) {
        if (arg[0] != '-' || arg[1] == '\0')
            return -1;
        if (arg[1] == '-') {
            // Only "--" itself ends the options. The parser knows no long options: taking "--bogus"
            // for the end let a mistyped option pass unseen, and the next option was blamed.
            const int argIndex = s.index++;
            if (arg[2] == '\0')
                return -1;
            return Fail(s, err, kErrorLongOption, argIndex, 0, '-', arg);
        }
        s.position = 1;
    }
    const int argIndex = s.index;
    const int pos = s.position;
    const int c = static_cast<unsigned char>(arg[pos]);
    if (c == ':') {
        ++s.index;
        s.position = 0;
        return Fail(s, err, kErrorColon, argIndex, pos, c);
    }
    const char* entry = options ? std::strchr(options, c) : nullptr;
    if (entry == nullptr || c == '\0') {
        Advance(s, arg);
        return Fail(s, err, kErrorUnknown, argIndex, pos, c);
    }
    if (entry[1] == ':') {
        // The value is always the next argument; whatever follows in this one is not used.
        s.position = 0;
        if (s.index + 1 >= argc || argv[s.index + 1] == nullptr) {
            ++s.index;
            return Fail(s, err, kErrorNoArgument, argIndex, pos, c);
        }
        s.argument = argv[s.index + 1];
        s.index += 2;
        return c;
    }
    Advance(s, arg);
    return c;
}
