/*
 * Drives GetOption, a getopt-style parser whose position lives in an explicit GetOptionState,
 * through a table of argument lists. Each run checks three things: the sequence of results, the
 * exact text written to the error stream, and the index where parsing stopped. ParseAll builds a
 * null-terminated argv, captures error text in a memory stream, and records each result as a
 * letter, letter=value, or ? followed by the rejected character. Two further tests show that error
 * reports can be switched off while '?' is still returned, and that setting reset and index makes
 * the next call start at a new argument rather than finish the current group.
 */
#include "indexmaker/core/GetOption.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Parsed {
    std::vector<std::string> results;  // "f=value", "a", "?c", ...
    std::string errors;                // what went to the error stream
    // Read once GetOption has returned -1: the first argument not taken as an option or an option
    // value.
    int index = 0;                     // next index after -1
};

Parsed ParseAll(std::vector<const char*> args, const char* options, bool report = true) {
    std::vector<char*> argv;
    for (const char* a : args)
        argv.push_back(const_cast<char*>(a));
    // argv ends in nullptr the way main's does, while the count passed excludes it.
    argv.push_back(nullptr);
    GetOptionState state;
    state.reportErrors = report ? 1 : 0;
    char* buffer = nullptr;
    size_t size = 0;
    // buffer and size are only settled once the stream is closed, so the text is read after
    // fclose, not during parsing.
    FILE* err = open_memstream(&buffer, &size);
    Parsed out;
    // The cap of 32 calls ends the test instead of hanging if the parser never returns -1.
    for (int guard = 0; guard < 32; ++guard) {
        int c = GetOption(state, static_cast<int>(args.size()), argv.data(), options, err);
        if (c == -1)
            break;
        // '?' marks a rejected option; errorChar names it, for example ?x for -x, ?: for a colon
        // in a group, and ?- for a long option.
        if (c == '?')
            out.results.push_back(std::string("?") + static_cast<char>(state.errorChar));
        else if (state.argument)
            out.results.push_back(std::string(1, static_cast<char>(c)) + "=" + state.argument);
        else
            out.results.push_back(std::string(1, static_cast<char>(c)));
    }
    out.index = state.index;
    std::fclose(err);
    // Falls back to an empty string if the stream left no buffer.
    out.errors = buffer ? buffer : "";
    // The buffer is allocated by the memory stream and has to be released with free.
    std::free(buffer);
    return out;
}

}  // namespace

TEST(GetOptionTest, ResultsAndErrorTexts) {
    struct Case {
        std::vector<const char*> args;
        const char* options;
        std::vector<std::string> results;
        std::string errors;
        int index;
    };
    // Worked case: -ab c with abf: gives a then b and stops with index 2, since b takes no value
    // and c does not start with a dash.
    const Case cases[] = {
        {{"tool"}, "f:", {}, "", 1},
        {{"tool", "-f", "a.flv"}, "f:", {"f=a.flv"}, "", 3},
        {{"tool", "-f", "a.flv", "b.flv"}, "f:", {"f=a.flv"}, "", 3},
        // The value is always the next argument: what follows f in its own argument is not used.
        {{"tool", "-fx.flv", "y.flv"}, "f:", {"f=y.flv"}, "", 3},
        {{"tool", "-f"}, "f:", {"?f"}, "Error in argument 1, char 2: no argument for option f\n", 2},
        {{"tool", "-x", "-f", "a"}, "f:", {"?x", "f=a"}, "Error in argument 1, char 2: option not found x\n", 4},
        {{"tool", "-ab", "c"}, "abf:", {"a", "b"}, "", 2},
        {{"tool", "-azb"}, "ab", {"a", "?z", "b"}, "Error in argument 1, char 3: option not found z\n", 2},
        {{"tool", "-a:b", "-b"}, "ab", {"a", "?:", "b"}, "Error in argument 1, char 3: : in flags\n", 3},
        {{"tool", "--", "-f", "a"}, "f:", {}, "", 2},
        // Only "--" itself ends the options: a long option is reported, and the next one is read.
        {{"tool", "--bogus", "-f", "a"}, "f:", {"?-", "f=a"},
         "Error in argument 1, char 1: option not found --bogus\n", 4},
        {{"tool", "-f", "a", "---"}, "f:", {"f=a", "?-"}, "Error in argument 3, char 1: option not found ---\n", 4},
        {{"tool", "-", "-f"}, "f:", {}, "", 1},
        {{"tool", "file.flv", "-f", "a"}, "f:", {}, "", 1},
        {{"tool", "-af", "v"}, "af:", {"a", "f=v"}, "", 3},
    };
    for (const Case& c : cases) {
        // Labels any failure with the first argument and the option string, so the failing case
        // can be found in the table.
        SCOPED_TRACE(std::string(c.args.size() > 1 ? c.args[1] : "(none)") + " with " + c.options);
        Parsed p = ParseAll(c.args, c.options);
        EXPECT_EQ(p.results, c.results);
        EXPECT_EQ(p.errors, c.errors);
        EXPECT_EQ(p.index, c.index);
    }
}

TEST(GetOptionTest, ErrorReportsCanBeSwitchedOff) {
    // With reports off, -q and the value-less -f still return '?', but nothing reaches the error
    // stream.
    Parsed p = ParseAll({"tool", "-q", "-f"}, "f:", false);
    EXPECT_EQ(p.results, (std::vector<std::string>{"?q", "?f"}));
    EXPECT_EQ(p.errors, "");
}

TEST(GetOptionTest, ResetLeavesTheGroup) {
    char a0[] = "tool", a1[] = "-ab", a2[] = "-b";
    char* argv[] = {a0, a1, a2, nullptr};
    GetOptionState s;
    EXPECT_EQ(GetOption(s, 3, argv, "ab", stderr), 'a');
    // Position 2 points at b inside -ab, the character the next call would read.
    EXPECT_EQ(s.position, 2);
    // reset together with index 2 drops the rest of -ab, so the next call reads -b from argument
    // 2.
    s.reset = 1;
    s.index = 2;
    EXPECT_EQ(GetOption(s, 3, argv, "ab", stderr), 'b');
    EXPECT_EQ(s.index, 3);
    // index 3 equals the argument count, so parsing ends.
    EXPECT_EQ(GetOption(s, 3, argv, "ab", stderr), -1);
}
