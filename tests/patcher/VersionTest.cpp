#include "installer/services/Version.h"

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

namespace
{

TEST(VersionNumber, TextsParseToTheirFourNumbersOrToTheInvalidVersion)
{
    struct Case
    {
        const char* text;
        const char* parsed;
    };
    const Case cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"1.2.3.4 beta", "1.2.3.4"},
        {" 1. 2.+3.4", "1.2.3.4"},
        {"0.0.0.0", "0.0.0.0"},
        {"2147483647.0.0.1", "2147483647.0.0.1"},
        {"1.2.3", "-1.-1.-1.-1"},
        {"1.2.3.-4", "-1.-1.-1.-1"},
        {"99999999999.0.0.1", "-1.-1.-1.-1"},
        {"1.2.3.2147483648", "-1.-1.-1.-1"},
        {"1..2.3.4", "-1.-1.-1.-1"},
        {"1.2.3 .4", "-1.-1.-1.-1"},
        {"v1.2.3.4", "-1.-1.-1.-1"},
        {"", "-1.-1.-1.-1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const VersionNumber version = VersionNumber::FromString(c.text);
        EXPECT_EQ(version.ToString(), c.parsed);
        EXPECT_EQ(version.IsValid(), std::string(c.parsed)[0] != '-');
    }
    EXPECT_FALSE(VersionNumber::FromString(static_cast<const char*>(nullptr)).IsValid());
}

TEST(VersionNumber, ComparesNumbersPartByPart)
{
    const VersionNumber low(1, 2, 3, 4);
    const VersionNumber high(1, 2, 10, 0);
    EXPECT_EQ(VersionNumber::Compare(low, high), -1);
    EXPECT_EQ(VersionNumber::Compare(high, low), 1);
    EXPECT_TRUE(low <= high);
    EXPECT_FALSE(low > high);
    EXPECT_TRUE(high > low);

    const VersionNumber same(1, 2, 3, 4);
    EXPECT_EQ(VersionNumber::Compare(low, same), 0);
    EXPECT_TRUE(low <= same);
    EXPECT_FALSE(low > same);

    EXPECT_EQ(VersionNumber::Compare(k_invalidVersion, VersionNumber(0, 0, 0, 0)), -1);
    EXPECT_TRUE(k_invalidVersion <= VersionNumber(0, 0, 0, 0));
}

TEST(ComponentCode, KeepsFourBytesAndPrintsTheNonZeroOnes)
{
    struct Case
    {
        std::string text;
        std::vector<int> bytes;
        std::string printed;
    };
    const Case cases[] = {
        {"enUS", {'e', 'n', 'U', 'S'}, "enUS"},    {"Orh", {'O', 'r', 'h', 0}, "Orh"},
        {"Parlor", {'P', 'a', 'r', 'l'}, "Parl"},  {"", {0, 0, 0, 0}, ""},
        {"O\x80h", {'O', 0x80, 'h', 0}, "O\x80h"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const ComponentCode code = ComponentCode::FromString(c.text);
        uint8_t copied[4];
        code.CopyTo(copied);
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_EQ(code[i], c.bytes[i]);
            EXPECT_EQ(copied[i], c.bytes[i]);
        }
        EXPECT_EQ(code.ToString(), c.printed);
    }
    EXPECT_EQ(ComponentCode::FromString("enUS").ToNumber(), 0x656E5553u);
    EXPECT_FALSE(ComponentCode::FromString("Orh") == ComponentCode::FromString("OrhT"));
    EXPECT_TRUE(ComponentCode::FromString("O\x80h") == ComponentCode::FromString("O\x80h"));
    EXPECT_FALSE(ComponentCode::FromString("O\x80h") == ComponentCode::FromString("O\x81h"));
    EXPECT_FALSE(ComponentCode::FromString("O\x80h") == ComponentCode::FromString("O\x80hx"));
}

// Bundles whose Info.plist Python's plistlib writes: the property-list reader is checked against
// an outside writer, in both of its formats.
class BundleVersion : public ::testing::Test
{
protected:
    // keys: "key=value" pairs; format "xml" or "binary".
    std::string MakeBundle(const std::string& name, const std::vector<std::string>& keys,
                           const std::string& format = "xml")
    {
        const std::string bundle = m_dir / name;
        MakeFolders(bundle + "/Contents");
        std::vector<std::string> command = {
            "python3", "-c",
            "import plistlib, sys\n"
            "entries = dict(a.split('=', 1) for a in sys.argv[3:])\n"
            "form = plistlib.FMT_XML if sys.argv[2] == 'xml' else plistlib.FMT_BINARY\n"
            "with open(sys.argv[1], 'wb') as f: plistlib.dump(entries, f, fmt=form)\n",
            bundle + "/Contents/Info.plist", format};
        command.insert(command.end(), keys.begin(), keys.end());
        EXPECT_EQ(RunProgram(command).status, 0);
        return bundle;
    }

    TempDir m_dir;
};

TEST_F(BundleVersion, TheOwnKeyWinsAndTheBundleVersionFillsWhatItHas)
{
    struct Case
    {
        std::vector<std::string> keys;
        const char* version;
    };
    const Case cases[] = {
        {{"VelmoranFileVersion=3.1.4.1592", "CFBundleVersion=9.9"}, "3.1.4.1592"},
        {{"CFBundleVersion=2.1"}, "2.1.0.0"},
        {{"VelmoranFileVersion=3.1", "CFBundleVersion=2"}, "2.1.0.0"},
        {{"VelmoranFileVersion=99999999999.1.1.1", "CFBundleVersion=7.7.7.7"}, "7.7.7.7"},
    };
    int number = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.version);
        const std::string bundle = MakeBundle("Game" + std::to_string(number++) + ".app", c.keys);
        VersionNumber version;
        ASSERT_TRUE(VersionNumber::FromBundle(bundle, &version));
        EXPECT_EQ(version.ToString(), c.version);
        VersionNumber product;
        ASSERT_TRUE(GetProductVersion(bundle.c_str(), &product));
        EXPECT_EQ(product.ToString(), c.version);
        VersionNumber file;
        ASSERT_TRUE(GetFileVersion(bundle.c_str(), &file));
        EXPECT_EQ(file.ToString(), c.version);
    }
}

TEST_F(BundleVersion, WhatHoldsNoXMLVersionGivesFalseAndLeavesTheVersionAlone)
{
    const std::string binary = MakeBundle("Binary.app", {"VelmoranFileVersion=1.2.3.4"}, "binary");
    const std::string plain = m_dir / "Plain";
    WriteTextFile(plain, "not a bundle");
    const std::string noKeys = MakeBundle("NoKeys.app", {"CFBundleName=Game"});
    const std::string badVersion = MakeBundle("Words.app", {"CFBundleVersion=beta"});
    for (const std::string& path : {binary, plain, noKeys, badVersion, m_dir / "Missing.app", std::string()})
    {
        SCOPED_TRACE(path);
        VersionNumber version(5, 6, 7, 8);
        EXPECT_FALSE(VersionNumber::FromBundle(path, &version));
        EXPECT_EQ(version.ToString(), "5.6.7.8");
        EXPECT_FALSE(GetFileVersion(path.c_str(), &version));
        EXPECT_EQ(version.ToString(), "5.6.7.8");
    }
    EXPECT_FALSE(VersionNumber::FromBundle(binary, nullptr));
    VersionNumber zeros;
    EXPECT_FALSE(GetProductVersion(binary.c_str(), &zeros));
    EXPECT_EQ(zeros.ToString(), "0.0.0.0");
}

TEST_F(BundleVersion, AnOversizedPropertyListIsNotRead)
{
    const std::string bundle = m_dir / "Big.app";
    MakeFolders(bundle + "/Contents");
    std::string document = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                           "<key>CFBundleVersion</key><string>1.2.3.4</string></dict></plist>";
    WriteTextFile(bundle + "/Contents/Info.plist", document + std::string(k_bundleFileLimit, ' '));
    VersionNumber version;
    EXPECT_FALSE(VersionNumber::FromBundle(bundle, &version));
    WriteTextFile(bundle + "/Contents/Info.plist", document);
    EXPECT_TRUE(VersionNumber::FromBundle(bundle, &version));
    EXPECT_EQ(version.ToString(), "1.2.3.4");
}

} // namespace
