// Test helper for the file-list sections: runs a section into a real LineWriter on a temporary
// file and hands back its text with every CR LF checked and turned into "\n", the game folder
// written as "{GAME}", so cases compare whole sections with golden text.
//
// Threading: one test at a time.
#pragma once

#include "installer/services/InstallerFile.h"
#include "installer/services/StringUtilities.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace Velmoran::Testing
{

// Every `from` of the text replaced by `to`.
inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class SectionOutput
{
public:
    // The game folder in internal form with its trailing '\': what the sections are given.
    explicit SectionOutput(const Velmoran::Testing::TempDir& dir)
        : m_listPath(dir / "InstallerFileList.xml"), m_gameNative(dir / "Game"),
          m_game(ToInternalPath(m_gameNative) + "\\")
    {
        Velmoran::Testing::MakeFolders(m_gameNative);
    }

    const std::string& Game() const { return m_game; }
    const std::string& GameNative() const { return m_gameNative; }

    // The section's text; the section's result goes to `status`.
    std::string Run(const std::function<InstallerStatus(LineWriter&)>& section, InstallerStatus& status)
    {
        std::remove(m_listPath.c_str());
        LineWriter writer;
        EXPECT_EQ(writer.Create(m_listPath), InstallerStatus());
        status = section(writer);
        EXPECT_EQ(writer.Close(), InstallerStatus());
        const std::string raw = Velmoran::Testing::ReadTextFile(m_listPath);
        std::string text;
        for (size_t i = 0; i < raw.size(); ++i)
        {
            if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
                continue;
            if (raw[i] == '\n')
            {
                EXPECT_TRUE(i > 0 && raw[i - 1] == '\r') << "a line ends without CR LF at byte " << i;
            }
            if (raw[i] == '\r')
            {
                ADD_FAILURE() << "a lone CR at byte " << i;
            }
            text += raw[i];
        }
        return ReplaceAll(text, m_game, "{GAME}");
    }

    std::string Run(const std::function<InstallerStatus(LineWriter&)>& section)
    {
        InstallerStatus status;
        std::string text = Run(section, status);
        EXPECT_EQ(status, InstallerStatus());
        return text;
    }

private:
    std::string m_listPath;
    std::string m_gameNative;
    std::string m_game;
};

} // namespace Velmoran::Testing
