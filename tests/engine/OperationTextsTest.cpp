/*
 * Checks that a text handed to OperationTexts->Keep reads back unchanged through the OperationText
 * it returns, and that two such handles are equal exactly when their texts are. Each test declares
 * an InstallerObjects first and holds it until the last check. The first test compares a list of
 * differing texts pair by pair, the second keeps the same text twice and then the empty one.
 */
#include "installer/engine/OperationTexts.h"

#include "installer/engine/InstallerObjects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

TEST(OperationTextsTest, KeptTextsReadBackAsGiven)
{
    InstallerObjects objects;
    // Texts that split at either separator, at none, at their first or last character, and names
    // that are also folders of others.
    const std::vector<std::string> texts = {
        "a", "\\", "/", "Data\\", "Data\\x.txt", "Data\\y.txt", "\\tmp\\g\\Loose\\d000\\f000000.txt",
        "/tmp/g/Loose/d000/f000001.txt", "Data/Sub\\mixed.txt", "Data\\x.txt\\", "l000000.ptc", "Data",
        std::string(1024, 'n'), "Data\\" + std::string(100000, 'z'),
    };
    // All texts are kept before the first check, so a later Keep that disturbed an earlier handle
    // would show.
    std::vector<OperationText> kept;
    for (const std::string& text : texts)
        kept.push_back(OperationTexts->Keep(text));
    for (size_t i = 0; i < texts.size(); ++i)
    {
        SCOPED_TRACE(texts[i].substr(0, 40));
        EXPECT_EQ(kept[i].Text(), texts[i]);
        EXPECT_TRUE(kept[i].Is(texts[i]));
        EXPECT_FALSE(kept[i].IsEmpty());
        EXPECT_EQ(kept[i].Word() % 2, 0u) << "a holder tells a kept text from its own pointers by the low bit";
        EXPECT_EQ(OperationText::FromWord(kept[i].Word()), kept[i]);
        // The i == j expectations need a list without duplicates.
        for (size_t j = 0; j < texts.size(); ++j)
        {
            EXPECT_EQ(kept[i] == kept[j], i == j) << texts[j].substr(0, 40);
            EXPECT_EQ(kept[i].Is(texts[j]), i == j) << texts[j].substr(0, 40);
        }
    }
    // Index 4 is "Data\x.txt"; these miss it by one character at either end of the name or in the
    // folder.
    EXPECT_FALSE(kept[4].Is("Data\\x.tx"));
    EXPECT_FALSE(kept[4].Is("Data\\x.txtt"));
    EXPECT_FALSE(kept[4].Is("Dat\\x.txt"));
}

TEST(OperationTextsTest, EqualTextsKeptTwiceAreEqualAndTheEmptyTextKeepsNothing)
{
    InstallerObjects objects;
    const OperationText first = OperationTexts->Keep("Data\\Interface\\a.txt");
    const OperationText other = OperationTexts->Keep("Data\\Sound\\a.txt");
    const OperationText again = OperationTexts->Keep("Data\\Interface\\a.txt");
    EXPECT_EQ(first, again);
    EXPECT_FALSE(first == other) << "the same name in another folder";
    const OperationText empty = OperationTexts->Keep("");
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty, OperationText());
    EXPECT_EQ(empty.Text(), "");
    EXPECT_TRUE(empty.Is(""));
    EXPECT_FALSE(empty.Is("a"));
    EXPECT_FALSE(empty == first);
}

} // namespace
