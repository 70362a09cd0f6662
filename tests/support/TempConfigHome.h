#pragma once
// A fixture that points the key store at a fresh folder of its own, so a test never touches the user's
// real configuration, and puts everything back afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/TempDir.h"

class TempConfigHome : public ::testing::Test {
protected:
    void SetUp() override {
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
    }

    qvxtest::TempDir m_home{"qvx-config"};
    const std::string m_dir = m_home.Path();
    std::string m_old;
    bool m_hadOld = false;
};
