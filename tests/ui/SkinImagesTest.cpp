// Skin images from a real archive made by drqtool, with images made by ImageMagick: each is
// decoded by the loader its name's extension picks, and a missing or mislabelled one fails with
// its line on standard error.
#include "installer/services/SkinResources.h"
#include "platform/Bundle.h"
#include "platform/ui/gtk/SkinImages.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace Velmoran::Testing;

// Checks how skin images are decoded and how icons are found. Make has convert write a 5x3 image
// into the test's temporary folder and hands back its bytes, which go into an archive under names
// that fit them or not. The archive must be named and opened before LoadSkinData is set as the
// source of skin data. That setup is process-wide, so TearDown undoes it after each test,
// including one that opened no archive.
const std::string k_convert = "/usr/bin/convert";

std::string Make(const TempDir& dir, const std::string& spec, const std::string& file)
{
    EXPECT_EQ(RunProgram({k_convert, "-size", "5x3", spec, dir / file}).status, 0) << file;
    return ReadTextFile(dir / file);
}

class SkinImagesTest : public testing::Test
{
protected:
    void TearDown() override
    {
        Velmoran::UI::SetSkinDataSource(nullptr);
        SkinResMng::GetInstance().Close();
        SkinResMng::GetInstance().SetArchiveName(nullptr);
        Velmoran::Platform::SetApplicationBundlePath("");
    }
    TempDir m_dir;
};

TEST_F(SkinImagesTest, TheExtensionChoosesTheLoader)
{
    const std::string png = Make(m_dir, "xc:red", "red.png");
    const std::string bmp = Make(m_dir, "xc:blue", "blue.bmp");
    // The same two images appear under right and wrong names. "enUS\\red.png" is asked for below
    // as plain "red.png", and "cut.png" holds only the first half of its bytes.
    MakeArchive(m_dir / "Skin.drq", {{"enUS\\red.png", png},
                                     {"blue.bmp", bmp},
                                     {"bmp_inside.png", bmp},
                                     {"png_inside.bmp", png},
                                     {"cut.png", png.substr(0, png.size() / 2)},
                                     {"red.gif", png}});
    SkinResMng::GetInstance().SetArchiveName("Skin.drq");
    ASSERT_EQ(SkinResMng::GetInstance().Open(m_dir.Path().c_str()), 1);
    Velmoran::UI::SetSkinDataSource(LoadSkinData);

    struct Case
    {
        const char* name;
        bool decodes;
    };
    for (const Case& c : {Case{"red.png", true}, Case{"blue.bmp", true}, Case{"bmp_inside.png", false},
                          Case{"png_inside.bmp", false}, Case{"cut.png", false}, Case{"red.gif", false},
                          Case{"absent.png", false}})
    {
        SCOPED_TRACE(c.name);
        // Capture surrounds the one load, so the text compared below belongs to this name alone.
        testing::internal::CaptureStderr();
        GdkPixbuf* image = Velmoran::UI::SkinImageNamed(c.name);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(image != nullptr, c.decodes);
        // Branches on the image itself rather than on c.decodes, so an unexpected null is reported
        // without being used.
        if (image != nullptr)
        {
            EXPECT_EQ(gdk_pixbuf_get_width(image), 5);
            EXPECT_EQ(gdk_pixbuf_get_height(image), 3);
            g_object_unref(image);
            EXPECT_EQ(errors, "");
        }
        else
        {
            // The whole text must match, so "cut.png" gives exactly one line, "FAILED TO
            // LOAD:cut.png fromDRQ:1".
            EXPECT_EQ(errors, std::string("FAILED TO LOAD:") + c.name + " fromDRQ:1\n");
        }
    }
}

TEST_F(SkinImagesTest, IconsComeFromTheBundlesResources)
{
    const std::string bundle = m_dir / "Test.app";
    MakeFolders(bundle + "/Contents/Resources");
    Make(m_dir, "xc:yellow", "Test.app/Contents/Resources/Warning.png");
    Velmoran::Platform::SetApplicationBundlePath(bundle);
    GdkPixbuf* icon = Velmoran::UI::MakeIconAttachment("Warning");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 5);
    g_object_unref(icon);
    // Only Warning.png was put in the folder, so this name has no file and must give null.
    EXPECT_EQ(Velmoran::UI::MakeIconAttachment("Error"), nullptr);
}

} // namespace
