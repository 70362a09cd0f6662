#pragma once
// The tool's command-line parser: getopt-style, with its state kept process-wide so that a caller can
// read the option's argument, the offending character or rewind between runs.
#include <cstdio>

struct GetOptionState {
    int index = 1;                   // next argument to read
    int reportErrors = 1;            // print parse errors to the error stream
    int errorChar = 0;               // the character of the last error
    const char* argument = nullptr;  // the current option's value
    int position = 0;                // inside a group of options ("-ab"), else 0
    int reset = 0;                   // a pending request to leave the current group
};

extern GetOptionState g_getOption;

// The next option character, -1 at the end of the options ("--" is consumed), or '?' (63) after an error;
// a long option ("--name") is an error of its own, with '-' as the offending character.
int GetOption(int argc, char* const* argv, const char* options);
// The same on a state of the caller's, reporting errors to err.
int GetOption(GetOptionState& state, int argc, char* const* argv, const char* options, std::FILE* err);
