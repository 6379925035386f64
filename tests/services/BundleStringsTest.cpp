// The language the installer's resources are looked up under, from the bundle's localized strings.
#include "installer/services/InstallerResources.h"

#include "platform/Bundle.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace Velmoran::Testing;

std::string Strings(const std::string& language)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>Language</key>\n\t<string>" +
           language + "</string>\n</dict>\n</plist>\n";
}

TEST(BundleStringsTest, TheLanguageIsTheBundlesPlainNameElseEnglish)
{
    const TempDir dir;
    const std::string bundle = dir / "Test.app";
    MakeFolders(bundle + "/Contents/Resources");
    Velmoran::Platform::SetApplicationBundlePath(bundle);
    EXPECT_EQ(InstallerGetLanguage(), "English");
    struct Case
    {
        const char* language;
        const char* expected;
    };
    for (const Case& c : {Case{"Deutsch", "Deutsch"}, Case{"", "English"}, Case{"..", "English"},
                          Case{"a/b", "English"}, Case{"a\\b", "English"}})
    {
        SCOPED_TRACE(c.language);
        WriteTextFile(bundle + "/Contents/Resources/Localizable.strings", Strings(c.language));
        EXPECT_EQ(InstallerGetLanguage(), c.expected);
    }
    // The bundle the build makes.
    Velmoran::Platform::SetApplicationBundlePath(std::string(VELMORAN_BINARY_DIR) + "/OrhUpdater.app");
    WriteTextFile(bundle + "/Contents/Resources/Localizable.strings", Strings("Deutsch"));
    EXPECT_EQ(InstallerGetLanguage(), "English");
    Velmoran::Platform::SetApplicationBundlePath("");
}

} // namespace
