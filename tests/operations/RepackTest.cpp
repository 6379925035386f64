/*
 * Builds repack operations from attribute pairs and checks them on their own, without a file list
 * or real files. Make passes the pairs to Repack::Create and hands back the operation, which the
 * tests then inspect, validate, size or run through its passes. Validate is called before the
 * converter or the final output name is examined. The passes find their target through a pointer
 * in the shared InstallerState, which the tests aim at a RecordingTarget on the stack and which
 * has to be cleared again afterwards.
 */
#include "installer/operations/RepackInternal.h"

#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/SymbolTable.h"
#include "tests/operations/RecordingTarget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace
{

using Velmoran::Testing::RecordingTarget;

class RepackTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        // Gives "{Size}" in an attribute something to expand to; the row with that size expects
        // 77.
        InstallerSymbols->SetSymbol("Size", "77");
    }
    void TearDown() override
    {
        // The tests point this at targets on their own stack, so it must not carry over past the
        // test.
        InstallerState->m_repackTarget = nullptr;
    }

    // A repack made from the attribute pairs; the creation result in `created`.
    std::unique_ptr<Repack> Make(std::vector<const char*> attributes, InstallerStatus* created = nullptr)
    {
        // Create takes a bare array of alternating names and values and finds its end by this
        // null. The vector is a copy, so the caller's list stays usable.
        attributes.push_back(nullptr);
        FileOperation* operation = nullptr;
        const InstallerStatus status = Repack::Create(operation, attributes.data());
        // Without a place to store the status, creation has to succeed. A test that expects an
        // error passes one and makes its own check.
        if (created)
            *created = status;
        else
            EXPECT_EQ(status, InstallerStatus());
        // Create hands out a pointer to the base class. The wrapper takes ownership even after an
        // error, since an operation is made in that case too.
        return std::unique_ptr<Repack>(static_cast<Repack*>(operation));
    }
};

TEST_F(RepackTest, AttributesSetInputsSizesAndTheConverter)
{
    // An empty size means 0, while a missing one means k_sizeNotGiven. That marker is the 32-bit
    // value with all bits set, so a size of 4294967295 written out cannot be told from no size. A
    // trailing question mark marks the size as approximate.
    struct Case
    {
        const char* name;
        std::vector<const char*> attributes;
        uint32_t size;
        bool approximate;
        // An input without a channel in its attribute name gets a default: 0 for input0 and from,
        // 1 for input1. Each attribute sets path and channel together, so a later "from" replaces
        // channel 5 with 0. An unknown symbol expands to a question mark.
        std::vector<std::pair<std::string, uint32_t>> inputs; // path and channel of inputs 0 and 1
    };
    const Case cases[] = {
        {"approximate", {"from", "a.txt", "size", "1234?"}, 1234, true, {{"a.txt", 0}, {"", 0}}},
        {"empty size", {"from", "a.txt", "size", ""}, 0, false, {{"a.txt", 0}, {"", 0}}},
        {"expanded size", {"input0", "a", "size", "{Size}"}, 77, false, {{"a", 0}, {"", 0}}},
        {"no size", {"input0", "a"}, k_sizeNotGiven, false, {{"a", 0}, {"", 0}}},
        {"all ones", {"input0", "a", "size", "4294967295"}, k_sizeNotGiven, false, {{"a", 0}, {"", 0}}},
        {"input1 alone", {"input1", "b"}, k_sizeNotGiven, false, {{"", 0}, {"b", 1}}},
        {"channel moved",
         {"input1", "b", "input1_channel0", "c"},
         k_sizeNotGiven,
         false,
         {{"", 0}, {"c", 0}}},
        {"last wins", {"input0_channel5", "x", "from", "y"}, k_sizeNotGiven, false, {{"y", 0}, {"", 0}}},
        {"expanded path", {"input0_channel7", "{Missing}\\f"}, k_sizeNotGiven, false, {{"?\\f", 7}, {"", 0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Repack> repack = Make(c.attributes);
        EXPECT_EQ(repack->m_listedSize, c.size);
        EXPECT_EQ(repack->m_listedSizeIsApproximate, c.approximate);
        for (uint32_t i = 0; i < 2; ++i)
        {
            EXPECT_EQ(repack->InputPath(i), c.inputs[i].first) << i;
            EXPECT_EQ(repack->InputChannel(i), c.inputs[i].second) << i;
        }
    }
    // Later inputs are independent of each other and of the order in which they are given, and
    // inputs left out in between cause no trouble.
    std::unique_ptr<Repack> last = Make({"input7_channel3", "z", "input3_channel6", "w"});
    EXPECT_EQ(last->InputPath(7), "z");
    EXPECT_EQ(last->InputChannel(7), 3u);
    EXPECT_EQ(last->InputChannel(3), 6u);
}

TEST_F(RepackTest, TheOutputNameHoldsWhateverSeldomGivenAttributeComesBeforeOrAfterIt)
{
    // The same output name is expected in each row while options, a digest or a fourth input come
    // before or after it. Setting one of these must not disturb a name already stored, nor lose
    // one that comes later.
    struct Case
    {
        const char* name;
        std::vector<const char*> attributes;
        const char* options;
        const char* input3;
    };
    const Case cases[] = {
        {"alone", {"input0", "a", "to", "Data\\b"}, "", ""},
        {"options after", {"input0", "a", "to", "Data\\b", "options", "o"}, "o", ""},
        {"options before", {"options", "o", "input0", "a", "to", "Data\\b"}, "o", ""},
        {"a later input after", {"input0", "a", "to", "Data\\b", "input3_channel5", "c"}, "", "c"},
        {"a digest before",
         {"md5_input2", "0123456789abcdefFEDCBA9876543210", "to", "Data\\b", "input0", "a"},
         "",
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Repack> repack = Make(c.attributes);
        EXPECT_EQ(repack->To(), "Data\\b");
        EXPECT_EQ(repack->InputPath(0), "a");
        EXPECT_EQ(repack->Options(), c.options);
        EXPECT_EQ(repack->InputPath(3), c.input3);
        // Channel 5 is expected just in the row that names input 3; elsewhere its text is empty
        // and the channel stays 0.
        EXPECT_EQ(repack->InputChannel(3), *c.input3 ? 5u : 0u);
        // A missing size is a warning and not an error, and it names the input, not the output.
        EXPECT_EQ(repack->Validate(), InstallerStatus(k_severityWarning, "No size was given for \"a\". (Repack::Validate)"));
        EXPECT_EQ(repack->To(), "Data\\b") << "after validation";
    }
    // An output name equal to the input is valid, and it is kept as given.
    std::unique_ptr<Repack> inPlace = Make({"input0", "a", "options", "o", "to", "a", "size", "1"});
    EXPECT_EQ(inPlace->Validate(), InstallerStatus());
    EXPECT_EQ(inPlace->To(), "a");
}

TEST_F(RepackTest, DigestsNeedExactlyThirtyTwoCharacters)
{
    const RepackDigest none{};
    // Both halves of the text are hexadecimal, the first with small letters and the second with
    // capitals, so this value also shows that case does not matter.
    const RepackDigest parsed = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    // The plain "md5" attribute belongs to input 0. Of the others, one is a character short, one
    // is a character long, and one has the right length but starts with two letters that are not
    // hexadecimal.
    std::unique_ptr<Repack> repack =
        Make({"md5", "0123456789abcdefFEDCBA9876543210", "md5_input3", "0123456789abcdefFEDCBA987654321",
              "md5_input4", "0123456789abcdefFEDCBA98765432100", "md5_input5",
              "zz23456789abcdefFEDCBA9876543210"});
    EXPECT_EQ(repack->InputMD5(0), parsed);
    EXPECT_EQ(repack->InputMD5(3), none) << "31 characters";
    EXPECT_EQ(repack->InputMD5(4), none) << "33 characters";
    // The two z characters make up the first byte, which becomes 0x00, and the other fifteen bytes
    // are read as usual. Just the length decides whether a digest is taken at all.
    RepackDigest zeroFirst = parsed;
    zeroFirst[0] = 0x00;
    EXPECT_EQ(repack->InputMD5(5), zeroFirst) << "characters that are no digits count as 0";
}

TEST_F(RepackTest, UnknownWordsAreRefusedAndTheOperationStillMade)
{
    InstallerStatus created;
    // The error comes back in the status while the operation is still handed out, so a caller has
    // to look at both.
    std::unique_ptr<Repack> zip = Make({"type", "zip", "from", "a"}, &created);
    EXPECT_EQ(created,
              InstallerStatus(k_severityError, "Unrecognized attribute \"zip\". (AttributeParser::Parse)"));
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(zip->InputPath(0), "a") << "the other attributes still apply";
    // Type words are case-sensitive, so "Raw" is refused although "raw" is accepted. The returned
    // message is about this word, though input8 comes first.
    std::unique_ptr<Repack> other = Make({"input8", "a", "type", "Raw"}, &created);
    EXPECT_EQ(created,
              InstallerStatus(k_severityError, "Unrecognized attribute \"Raw\". (AttributeParser::Parse)"));
    ASSERT_NE(other, nullptr);
    // Channel 7 is accepted elsewhere in these tests, and 8 is refused here. The path given with
    // it is dropped as well.
    EXPECT_EQ(Make({"input0_channel8", "a"}, &created)->InputPath(0), "");
    EXPECT_EQ(created.m_severity, k_severityError);
}

TEST_F(RepackTest, ValidationCountsInputsZeroAndOne)
{
    // Inputs 2 and up are left out of the count. A patch with inputs 0 and 2 therefore has one and
    // fails, while an empty file with just input 2 has none and passes.
    struct Case
    {
        const char* name;
        std::vector<const char*> attributes;
        InstallerStatus expected;
        const char* converter;
        // The name after validation: without a "to" attribute the path of input 0 is used. When
        // neither is given it stays empty, and validation fails.
        const char* to;
    };
    const Case cases[] = {
        {"only from",
         {"from", "Data\\a.txt"},
         {2, "No size was given for \"Data/a.txt\". (Repack::Validate)"},
         typeid(PassthroughConverter).name(),
         "Data\\a.txt"},
        {"raw sized",
         {"type", "raw", "from", "a", "to", "b", "size", "3"},
         {},
         typeid(PassthroughConverter).name(),
         "b"},
        {"patch skips input 1",
         {"type", "patch", "input0", "a", "input2_channel2", "p", "size", "1"},
         {3, "Converter for \"a\" cannot take 1 input(s). (Repack::Validate)"},
         typeid(PatchConverter).name(),
         "a"},
        {"patch",
         {"type", "patch", "input0", "a", "input1", "p", "size", "1"},
         {},
         typeid(PatchConverter).name(),
         "a"},
        {"emptyfile with input 0",
         {"type", "emptyfile", "input0", "a", "size", "0"},
         {3, "Converter for \"a\" cannot take 1 input(s). (Repack::Validate)"},
         typeid(EmptyFileConverter).name(),
         "a"},
        {"emptyfile with input 1",
         {"type", "emptyfile", "input1", "a", "to", "x", "size", "0"},
         {3, "Converter for \"\" cannot take 1 input(s). (Repack::Validate)"},
         typeid(EmptyFileConverter).name(),
         "x"},
        {"emptyfile, input 2 not counted",
         {"type", "emptyfile", "input2_channel0", "a", "to", "x", "size", "0"},
         {},
         typeid(EmptyFileConverter).name(),
         "x"},
        {"deletemarker without a name",
         {"type", "deletemarker", "size", "0"},
         {3, "A repack element names no output file. <ContactTechSupport> (Repack::Validate)"},
         typeid(DeleteMarkerConverter).name(),
         ""},
        {"ogg", {"type", "ogg", "input0", "s.ogg", "size", "9"}, {}, typeid(OggConverter).name(), "s.ogg"},
        {"copypatch",
         {"type", "copypatch", "input0", "p", "size", "9"},
         {},
         typeid(CopyPatchConverter).name(),
         "p"},
        {"drqcopy",
         {"type", "drqcopy", "input0", "p", "size", "9"},
         {},
         typeid(DarqaCopyConverter).name(),
         "p"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Repack> repack = Make(c.attributes);
        EXPECT_EQ(repack->Validate(), c.expected);
        const Converter& converter = repack->GetConverter();
        // The reference makes typeid look at the object's real class, so the names differ when the
        // wrong converter was picked for a type word.
        EXPECT_STREQ(typeid(converter).name(), c.converter);
        EXPECT_EQ(repack->To(), c.to);
    }
}

TEST_F(RepackTest, SizingMultipliesTheFactorsAndClampsTheSpace)
{
    // The listed size is multiplied by the factors of converter and target. For drqcopy the space
    // is 1000 * 0.5 = 500 and the duration 1000 * 0.2 * 6 = 1200. Without a size both results are
    // 1, whatever the factors are.
    struct Case
    {
        const char* name;
        std::vector<const char*> attributes;
        float targetSpace;
        float targetTime;
        // Space is held to 32 bits: 4000000000 * 2 does not fit and becomes 0xFFFFFFFF, while the
        // duration is a float and stays whole. The row with 3000000000 is above the signed range
        // and must come through unchanged.
        uint32_t space;
        float duration;
    };
    const Case cases[] = {
        {"ogg into a plain file", {"type", "ogg", "input0", "a", "size", "10"}, 1.0f, 1.0f, 19, 180.0f},
        {"drqcopy into an archive",
         {"type", "drqcopy", "input0", "a", "size", "1000"},
         0.5f,
         6.0f,
         500,
         1000.0f * 0.2f * 6.0f},
        {"no size", {"input0", "a"}, 2.0f, 6.0f, 1, 1.0f},
        {"past 32 bits", {"input0", "a", "size", "4000000000"}, 2.0f, 1.0f, 0xFFFFFFFFu, 4000000000.0f},
        {"from 2^31 up", {"input0", "a", "size", "3000000000"}, 1.0f, 1.0f, 3000000000u, 3000000000.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingTarget target({.m_diskSpaceFactor = c.targetSpace, .m_installTimeFactor = c.targetTime});
        std::unique_ptr<Repack> repack = Make(c.attributes);
        (void)repack->Validate();
        InstallerState->m_repackTarget = &target;
        EXPECT_EQ(repack->CalculateDiskSpaceAndInstallDuration(), InstallerStatus());
        EXPECT_EQ(repack->m_diskSpace, c.space);
        EXPECT_FLOAT_EQ(repack->m_installDuration, c.duration);
        // The target lives for one turn of the loop, so the pointer to it is cleared before it is
        // destroyed.
        InstallerState->m_repackTarget = nullptr;
    }
}

TEST_F(RepackTest, PassesHandTheOutputNameToTheTarget)
{
    // An empty file needs no input, so every pass can run here without a source to read.
    std::unique_ptr<Repack> repack =
        Make({"type", "emptyfile", "to", "Data\\empty", "size", "0", "options", "o"});
    ASSERT_EQ(repack->Validate(), InstallerStatus());
    // Each pass is paired with its name, because the error for a missing target ends with the name
    // of the method that reported it.
    const struct
    {
        const char* method;
        InstallerStatus (Repack::*pass)();
    } passes[] = {
        {"CalculateDiskSpaceAndInstallDuration", &Repack::CalculateDiskSpaceAndInstallDuration},
        {"ConflictCheck", &Repack::ConflictCheck},
        {"Preflight", &Repack::Preflight},
        {"Execute", &Repack::Execute},
        {"Postflight", &Repack::Postflight},
    };
    for (const auto& pass : passes)
    {
        SCOPED_TRACE(pass.method);
        EXPECT_EQ(((*repack).*pass.pass)(),
                  InstallerStatus(k_severityError, std::string("Repack target was unspecified. (Repack::") +
                                                       pass.method + ")"));
    }
    EXPECT_EQ(repack->Preload(), InstallerStatus()) << "preloading needs no target";

    RecordingTarget target;
    InstallerState->m_repackTarget = &target;
    for (const auto& pass : passes)
        EXPECT_EQ(((*repack).*pass.pass)(), InstallerStatus());
    // The sizing pass leaves no entry, and Execute accounts for both Open and Close with no Write
    // between them, since the output is empty. The order of the list is the order in which the
    // passes were called.
    EXPECT_THAT(target.m_calls,
                ::testing::ElementsAre("ConflictCheckFile Data\\empty", "Preflight Data\\empty",
                                       "Open Data\\empty input= size=0 options=o", "Close",
                                       "Postflight Data\\empty"));
}

} // namespace
