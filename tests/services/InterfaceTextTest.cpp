// The windows' text helpers over tables of cases: mnemonic markers and the text handed to the
// toolkit.
#include "installer/services/InterfaceText.h"

#include "installer/services/SymbolTable.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// A marker in parentheses goes with them only when exactly one character follows it; otherwise
// just the '&' is removed. So "(&AB)" keeps its parentheses, "(&)" becomes "()", and the blank
// before "(&N)" stays.
TEST(InterfaceTextTest, StripMnemonicRemovesOneMarker)
{
    struct Case
    {
        const char* label;
        const char* expected;
    };
    for (const Case& c : {Case{"Cancel(&C)", "Cancel"}, Case{"&Install", "Install"}, Case{"Save && Quit", "Save & Quit"},
                          Case{"Next (&N)", "Next "}, Case{"(&)", "()"}, Case{"", ""}, Case{"Plain", "Plain"},
                          Case{"E&xit", "Exit"}, Case{"(&AB)", "(AB)"}, Case{"&", ""}})
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(StripMnemonic(c.label), c.expected);
    }
}

TEST(InterfaceTextTest, ErrorSheetButtonsTakeTheImagesOfTheirLocalizedLabel)
{
    // Only these two labels have images of their own; whatever matches neither, the empty label
    // included, gets btn_ok.
    InstallerLocalization->SetSymbol("Cancel", "Abbrechen(&A)");
    InstallerLocalization->SetSymbol("RepairButton", "Reparieren");
    struct Case
    {
        const char* label;
        const char* images;
    };
    // Compared whole, before the mnemonic marker goes, and never with the untranslated key.
    for (const Case& c : {Case{"Abbrechen(&A)", "btn_cancel"}, Case{"Reparieren", "btn_repair"}, Case{"OK", "btn_ok"},
                          Case{"Abbrechen", "btn_ok"}, Case{"Cancel", "btn_ok"}, Case{"{RepairButton}", "btn_ok"},
                          Case{"reparieren", "btn_ok"}, Case{"", "btn_ok"}})
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ErrorSheetButtonImages(c.label), c.images);
    }
    // The table is shared by the whole process, so these symbols must not stay behind for other
    // tests.
    InstallerLocalization->Clear();
}

TEST(InterfaceTextTest, ToNSStringKeepsValidUtf8AndReplacesTheRest)
{
    struct Case
    {
        std::string text;
        std::string expected;
    };
    // U+FFFD in UTF-8. One stands for each rejected byte, not for each broken sequence: the two
    // bytes left of a cut character give two.
    const std::string bad = "\xEF\xBF\xBD";
    // The literals are split after \x9F and \xFF because a hex escape would take the following 'e'
    // or 'b' as another digit.
    for (const Case& c : {Case{"plain", "plain"}, Case{"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
                          Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, Case{"a\xFF" "b", "a" + bad + "b"},
                          Case{"\xC0\xAF", bad + bad},                       // overlong '/'
                          Case{"\xED\xA0\x80", bad + bad + bad},             // a surrogate
                          Case{"cut \xE2\x82", "cut " + bad + bad}, Case{"", ""}})
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ToNSString(c.text), c.expected);
    }
}

TEST(InterfaceTextTest, FormatLocalizedNSStringExpandsThenFormats)
{
    InstallerLocalization->SetSymbol("Copied%s", "%s kopiert \xFF");
    // The key is replaced first, giving "%s kopiert \xFF (%d)", so the value's own %s takes the
    // first argument and the template's %d the second.
    EXPECT_EQ(FormatLocalizedNSString("{Copied%s} (%d)", "a.txt", 3), "a.txt kopiert \xEF\xBF\xBD (3)");
    InstallerLocalization->Clear();
}

} // namespace
