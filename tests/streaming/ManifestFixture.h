#pragma once
// A test's manifest world: a temporary data folder made the working directory, the canonical
// path map and an empty manifest store, all undone when the fixture goes.

#include "core/Error.h"
#include "core/File.h"
#include "streaming/ManifestStoreInternal.h"
#include "streaming/StreamingInternal.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Velmoran::Testing
{

// Texts of the error chain in the domain (20 unless named), oldest first.
inline std::vector<std::string> StreamingErrors(uint32_t domain = k_errorDomainStreamingStorage)
{
    std::vector<ErrorEntry*> entries;
    CollectErrors(GetErrorChain(), domain, entries);
    std::vector<std::string> texts;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        texts.emplace_back((*it)->m_message ? (*it)->m_message : "");
    return texts;
}

class ManifestFixture : public ::testing::Test
{
protected:
    ManifestFixture()
    {
        char saved[1024];
        if (File::GetWorkingDirectory(saved, sizeof saved))
            m_saved = saved;
        EXPECT_TRUE(File::SetWorkingDirectory(m_folder.Path().c_str()));
        Streaming::CreateCanonicalPathMap();
        File::Manifests::DestroyManifestStore();
        Store().SetLocalFolder(m_folder.Path());
        SetErrorChain(nullptr);
    }
    ~ManifestFixture() override
    {
        File::Manifests::DestroyManifestStore();
        Streaming::DeleteCanonicalPathMap();
        EXPECT_TRUE(File::SetWorkingDirectory(m_saved.c_str()));
        SetErrorChain(nullptr);
    }

    static File::Manifests::ManifestStore& Store() { return File::Manifests::GetManifestStore(); }
    std::string Folder() const { return m_folder.Path(); }
    std::string operator/(const std::string& name) const { return m_folder / name; }
    // The store's key of a name in the data folder.
    std::string Key(const std::string& name) const
    {
        std::string key = m_folder / name;
        for (auto& c : key)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return key;
    }

    // The store's dump with the data folder written as "<F>".
    std::string Dump() const
    {
        std::string text = Store().Dump();
        std::string folder = m_folder.Path();
        for (auto& c : folder)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        for (const std::string& from : {m_folder.Path(), folder})
            for (size_t at; (at = text.find(from)) != std::string::npos;)
                text.replace(at, from.size(), "<F>");
        return text;
    }

    static std::vector<std::string> Errors() { return StreamingErrors(); }

private:
    TempDir m_folder;
    std::string m_saved;
};

} // namespace Velmoran::Testing
