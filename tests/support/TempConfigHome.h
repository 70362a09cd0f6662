#pragma once
// A fixture that points the key store at a fresh folder of its own, so a test never touches the user's
// real configuration, and puts everything back afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

class TempConfigHome : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvx-config-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        const char* old = std::getenv("XDG_CONFIG_HOME");
        m_hadOld = old != nullptr;
        if (old)
            m_old = old;
        ::setenv("XDG_CONFIG_HOME", m_dir.c_str(), 1);
    }
    void TearDown() override {
        if (m_hadOld)
            ::setenv("XDG_CONFIG_HOME", m_old.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    std::string m_dir, m_old;
    bool m_hadOld = false;
};
