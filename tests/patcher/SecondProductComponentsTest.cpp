#include "installer/patcher/SecondProductComponentsInternal.h"

#include "core/File.h"
#include "installer/services/KRegCompat.h"
#include "platform/AliasRecord.h"
#include "tests/patcher/PlannerFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Velmoran;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::WriteTextFile;
using Velmoran::Testing::MakeArchive;

namespace
{

const Version::SecondProductModules k_modules{.names = {"Alpha", "Beta", "Gamma", "Delta"}};

// An install folder of the second product, beside the planner's isolated store and statics.
class SecondProductComponents : public Velmoran::Testing::PlannerTest
{
protected:
    void SetUp() override
    {
        PlannerTest::SetUp();
        m_install = m_dir / "Quasaron II";
        MakeFolders(m_install);
    }

    void SaveInstallPath()
    {
        std::vector<uint8_t> record;
        ASSERT_TRUE(Platform::MakeAliasRecord(m_install.c_str(), record));
        ASSERT_EQ(KRegSaveData("Quasaron II", "InstallPath", k_regRootLocalMachine, record.data(),
                               static_cast<uint32_t>(record.size()), 0),
                  1);
    }

    void MakeVersionFolder(const std::string& name, bool withApplication)
    {
        MakeFolders(m_install + "/Versions/" + name + (withApplication ? "/QZ2.app" : ""));
    }

    // Each blueprint as "product name: path | path ...", in table order.
    static std::vector<std::string> Describe(Version::ComponentBlueprints& table)
    {
        std::vector<std::string> lines;
        for (const auto& blueprint : table.Blueprints())
        {
            std::string line = blueprint->Product().ToString() + " " + blueprint->Name().ToString() + ":";
            for (const auto& locator : blueprint->Locators())
            {
                std::string path;
                EXPECT_TRUE(locator->GetPath(path));
                line += " " + path + " (" + std::to_string(locator->GetDecodeType()) + ")";
            }
            lines.push_back(line);
        }
        return lines;
    }

    std::string m_install;
};

TEST_F(SecondProductComponents, TheNewestCountedVersionFolderIsFound)
{
    SaveInstallPath();
    struct Case
    {
        const char* label;
        std::vector<std::pair<std::string, bool>> folders; // name, holds QZ2.app
        std::vector<std::string> files;
        bool found;
        std::string path;
    };
    const Case cases[] = {
        {"the larger number, not the longer name", {{"Base99", true}, {"Base100", true}}, {}, true, "Versions/Base100"},
        {"any case, leading zeros", {{"base7", true}, {"BASE007x", true}}, {}, true, "Versions/Base7"},
        {"nothing counts",
         {{"Base", true}, {"Base0", true}, {"Base12", false}, {"Based3", true}, {"Base-4", true}},
         {"Base5"},
         false,
         ""},
        {"a number beyond int", {{"Base99999999999", true}, {"Base2", true}}, {}, true, "Versions/Base2"},
        {"a long run of digits that does not match", {{"Base" + std::string(40, '7') + "x", true}, {"Base3", true}},
         {},
         true,
         "Versions/Base3"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(File::RemoveDirectoryTree((m_install + "/Versions").c_str()) ||
                    !File::Exists((m_install + "/Versions").c_str()));
        MakeFolders(m_install + "/Versions");
        for (const auto& [name, application] : c.folders)
            MakeVersionFolder(name, application);
        for (const std::string& name : c.files)
            WriteTextFile(m_install + "/Versions/" + name, "not a folder");
        std::string path = "stale";
        EXPECT_EQ(Version::FindNewestBaseFolder(path), c.found);
        EXPECT_EQ(path, c.path);
        std::string application;
        EXPECT_EQ(Version::GetNewestBaseApplication(application), c.found);
        if (c.found)
        {
            EXPECT_EQ(application, c.path + "/QZ2.app");
        }
    }
}

TEST_F(SecondProductComponents, WithoutAVersionFolderOnlyTheFixedPlacesRemain)
{
    SaveInstallPath();
    const std::string& i = m_install;
    const std::vector<std::string> fixed = {
        "Prln base: " + i + "/Parlorin/Parlorin-patch.DRQ (4) " + i + "/Parlorin/Parlorin.DRQ (4)",
        "Prln Mac: " + i + "/Support/Parlorin.bundle (6) " + i + "/Support/Parlorin.bundle (7)",
        "Tool Mac: " + i + "/Support/tools.DRQ (4) " + i + "/Quasaron II.app (3)",
    };
    std::string modules;
    for (const char* module : {"Alpha", "Beta", "Gamma", "Delta"})
        modules += " " + i + "/Mods/" + module + ".QZ2Mod/Base.QZ2Data (4)";
    for (const bool withVersionsFolder : {false, true})
    {
        SCOPED_TRACE(withVersionsFolder ? "no counted folder" : "no Versions folder");
        if (withVersionsFolder)
            MakeVersionFolder("Base4", false);
        Version::ComponentBlueprints table;
        table.AddSecondProductBlueprints(k_modules);
        std::vector<std::string> expected = {"QZ2 1Plr:" + modules, "QZ2B 1Plr:" + modules};
        expected.insert(expected.end(), fixed.begin(), fixed.end());
        EXPECT_EQ(Describe(table), expected);
    }
}

TEST_F(SecondProductComponents, TheFullTableFollowsTheNewestVersionFolder)
{
    SaveInstallPath();
    MakeVersionFolder("Base8", true);
    MakeVersionFolder("Base11", true);
    Version::ComponentBlueprints table;
    table.AddSecondProductBlueprints(k_modules);
    const std::vector<std::string> lines = Describe(table);
    ASSERT_EQ(lines.size(), 35u);
    const std::string& i = m_install;
    const std::string archive = i + "/Versions/Base11/patch.QZ2Archive#Mods/";
    EXPECT_EQ(lines[0], "QZ2 1Plr: " + archive + "Alpha.QZ2Mod/Base.QZ2Data (4) " + archive +
                            "Beta.QZ2Mod/Base.QZ2Data (4) " + archive + "Gamma.QZ2Mod/Base.QZ2Data (4) " +
                            archive + "Delta.QZ2Mod/Base.QZ2Data (4) " + i + "/Mods/Alpha.QZ2Mod/Base.QZ2Data (4) " +
                            i + "/Mods/Beta.QZ2Mod/Base.QZ2Data (4) " + i + "/Mods/Gamma.QZ2Mod/Base.QZ2Data (4) " +
                            i + "/Mods/Delta.QZ2Mod/Base.QZ2Data (4)");
    EXPECT_EQ(lines[1], "QZ2 Mac: " + i + "/Versions/Base11/QZ2.app (3)");
    EXPECT_EQ(lines[2], "QZ2 enUS: " + i + "/Versions/Base11/patch-enUS.QZ2Archive#Mods/Delta.QZ2Mod/enUS.QZ2Data (4) " +
                            i + "/Mods/Delta.QZ2Mod/enUS.QZ2Data (4)");
    const char* const locales[] = {"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE",
                                   "itIT", "jaJP", "plPL", "ruRU", "koKR", "zhCN", "zhTW"};
    for (int product = 0; product < 2; ++product)
    {
        const std::string code = product == 0 ? "QZ2 " : "QZ2B ";
        EXPECT_EQ(lines[product * 16].substr(0, code.size() + 5), code + "1Plr:");
        EXPECT_EQ(lines[product * 16 + 1].substr(0, code.size() + 4), code + "Mac:");
        for (int l = 0; l < 14; ++l)
            EXPECT_EQ(lines[product * 16 + 2 + l].substr(0, code.size() + 5), code + locales[l] + ":");
    }
    EXPECT_EQ(lines[32].substr(0, 10), "Prln base:");
    EXPECT_EQ(lines[34].substr(0, 9), "Tool Mac:");
}

TEST_F(SecondProductComponents, WithoutAnInstallPathTheVersionFolderIsEmpty)
{
    SetComponentFallbackFolder(m_install);
    std::string path = "kept";
    EXPECT_TRUE(Version::FindNewestBaseFolder(path));
    EXPECT_EQ(path, "kept");
    Version::ComponentBlueprints table;
    table.AddSecondProductBlueprints(k_modules);
    const std::vector<std::string> lines = Describe(table);
    ASSERT_EQ(lines.size(), 35u);
    EXPECT_EQ(lines[1], "QZ2 Mac: " + m_install + "/QZ2.app (3)");
    EXPECT_EQ(lines[2].substr(0, 10 + m_install.size()), "QZ2 enUS: " + m_install);
    EXPECT_NE(lines[2].find("/patch-enUS.QZ2Archive#Mods/Delta.QZ2Mod/enUS.QZ2Data (4)"), std::string::npos);
}

TEST_F(SecondProductComponents, ComponentsAreReadFromTheVersionFolderAndTheServiceBundle)
{
    SaveInstallPath();
    MakeVersionFolder("Base11", true);
    MakeFolders(m_install + "/Versions/Base11/QZ2.app/Contents/Resources");
    WriteTextFile(m_install + "/Versions/Base11/QZ2.app/Contents/Resources/VelmoranComponent.xml",
                  "<component><product>QZ2</product><name>Mac</name><version>1.4.0.11</version></component>");
    MakeArchive(m_install + "/Versions/Base11/patch-deDE.QZ2Archive",
                {{"Mods\\Delta.QZ2Mod\\deDE.QZ2Data\\VelmoranComponent.xml",
                  "<component><product>QZ2B</product><name>deDE</name><version>7</version></component>"}});
    const std::string service = m_install + "/Support/Parlorin.bundle";
    MakeFolders(service + "/Contents");
    ASSERT_EQ(RunProgram({"python3", "-c",
                          "import plistlib, sys\n"
                          "with open(sys.argv[1], 'wb') as f: plistlib.dump({'VelmoranFileVersion': "
                          "'1.2.3.456'}, f)\n",
                          service + "/Contents/Info.plist"})
                  .status,
              0);

    SetSecondProductModules(k_modules);
    ReleaseComponentDatabase();
    struct Case
    {
        const char* product;
        const char* name;
        std::string version; // "" not found
        std::string path;
    };
    const Case cases[] = {
        {"QZ2", "Mac", "1.4.0.11", m_install + "/Versions/Base11/QZ2.app/Contents/Resources/VelmoranComponent.xml"},
        {"QZ2B", "deDE", "7", m_install + "/Versions/Base11/patch-deDE.QZ2Archive#Mods/Delta.QZ2Mod/deDE.QZ2Data"},
        {"QZ2", "deDE", "", ""},
        {"Prln", "Mac", "456", service},
        {"Tool", "Mac", "", ""},
    };
    const std::vector<Version::ComponentBlueprint> blueprints =
        GetComponentDatabase(k_productSecond).CopyBlueprints();
    ASSERT_EQ(blueprints.size(), 35u);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.product) + " " + c.name);
        ComponentRecord record;
        bool found = false;
        for (const Version::ComponentBlueprint& blueprint : blueprints)
        {
            if (blueprint.Product() == ComponentCode::FromString(c.product) &&
                blueprint.Name() == ComponentCode::FromString(c.name))
                found = FindComponent(blueprint, record);
        }
        EXPECT_EQ(found, !c.version.empty());
        EXPECT_EQ(record.version, c.version);
        EXPECT_EQ(record.path, c.path);
    }
    ReleaseComponentDatabase();
    SetSecondProductModules({});

    ComponentRecordList records;
    EXPECT_FALSE(DecodeServiceBundleVersion(m_install + "/Support/Missing.bundle", records));
    EXPECT_TRUE(records.empty());
}

} // namespace
