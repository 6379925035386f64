/*
 * Checks the operation classes through the registry the parser uses: a class name leads to a
 * creator, which receives attribute names and values and hands back a status and an operation.
 * Registration has to come before any lookup, so each test starts with it. Two tests call creators
 * directly, to see which attributes are accepted and what is still made after a refusal. The last
 * one sends a whole list through the parser and runs the first passes over the resulting
 * operations.
 */
#include "installer/operations/OperationClasses.h"

#include "installer/engine/FileListParser.h"
#include "installer/engine/FileOperation.h"
#include "installer/engine/OperationList.h"
#include "installer/engine/OperationRegistry.h"
#include "tests/support/IOMemoryUnit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

// Status and operation are kept apart because one does not imply the other: a class may report a
// bad attribute and still deliver its object.
struct Created
{
    InstallerStatus status;
    std::unique_ptr<FileOperation> operation;
};

// Attributes are a flat run of names and values closed by a null pointer: {"input", "v"} reaches
// the creator as "input", "v", null, and an empty list as the null alone. The vector is taken by
// value so that the terminator can be added to it.
Created Create(const char* className, std::vector<const char*> attributes)
{
    attributes.push_back(nullptr);
    const OperationCreator* create = FindOperationClass(className);
    EXPECT_NE(create, nullptr) << className;
    Created created;
    // The EXPECT above records an unknown class but does not stop, so the call needs its own
    // guard. The result then has no operation.
    if (create)
    {
        // Starts as null, so a creator that refuses to make anything leaves an empty owner behind.
        FileOperation* operation = nullptr;
        created.status = (*create)(operation, attributes.data());
        created.operation.reset(operation);
    }
    return created;
}

TEST(OperationClassesTest, EveryClassAcceptsExactlyItsAttributes)
{
    RegisterOperationClasses();
    struct Case
    {
        const char* className;
        const char* attribute;
        bool accepted;
    };
    // The Repack rows mark the edge of the numbered inputs: input7_channel0 is known and
    // input8_channel0 is not, and input2 without a channel is refused too.
    const Case cases[] = {
        {"OpenArchive", "input", true},       {"OpenArchive", "channel", true},    {"OpenArchive", "inputs", false},
        {"Repack", "input7_channel0", true},  {"Repack", "md5_input7", true},      {"Repack", "input2", false},
        {"Repack", "input8_channel0", false}, {"RequestCD", "with_file", true},
        {"RequestCD", "name", true}, {"OpenRepackTarget", "container", true},
        {"OpenRepackTarget", "path", false},  {"LaunchOnShutdown", "path", true},  {"UpdateAddRemoveProgramsVersion", "text", false},
        {"RequestCD", "with_title", true},    {"UpdateAddRemoveProgramsVersion", "product", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.className) + " " + c.attribute);
        const Created created = Create(c.className, {c.attribute, "v"});
        EXPECT_NE(created.operation, nullptr) << "made before its attributes are read";
        EXPECT_EQ(created.status,
                  c.accepted ? InstallerStatus()
                             : InstallerStatus(3, "Unrecognized attribute \"" + std::string(c.attribute) +
                                                      "\". (AttributeParser::Parse)"));
        // Placeholders pass every pass; the built classes have tests of their own.
        const std::string name = c.className;
        if (created.operation && name != "OpenRepackTarget" && name != "OpenArchive" && name != "RequestCD" &&
            name != "Repack")
        {
            for (auto slot : {&FileOperation::Validate, &FileOperation::CalculateDiskSpaceAndInstallDuration,
                              &FileOperation::ConflictCheck, &FileOperation::Preflight, &FileOperation::Preload,
                              &FileOperation::Execute, &FileOperation::Postflight})
            {
                EXPECT_EQ((created.operation.get()->*slot)(), InstallerStatus());
            }
        }
    }
}

// A block start with an attribute yields no operation at all, unlike the classes above, which are
// made first and complain afterwards.
TEST(OperationClassesTest, BlockStartsRefuseAnyAttributeAndEndsIgnoreThem)
{
    RegisterOperationClasses();
    for (const char* className : {"BeginInstall", "BeginNonfatal", "OpenPass"})
    {
        SCOPED_TRACE(className);
        const Created created = Create(className, {"x", "1"});
        EXPECT_EQ(created.operation, nullptr);
        EXPECT_EQ(created.status.m_severity, 3);
        // Only the two ends of the message are matched, because a localized contact text stands
        // between them and this test sets none.
        EXPECT_NE(created.status.m_message.find("Unrecognized attribute. "), std::string::npos);
        EXPECT_NE(created.status.m_message.find(std::string("(") + className + "::Create)"), std::string::npos);
        EXPECT_NE(Create(className, {}).operation, nullptr);
    }
    const Created end = Create("CloseArchive", {"x", "1"});
    EXPECT_NE(end.operation, nullptr);
    EXPECT_EQ(end.status, InstallerStatus());
}

TEST(OperationClassesTest, AWholeListParsesAgainstTheRegisteredClasses)
{
    RegisterOperationClasses();
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><install><archive path='Game.drq' channel='0'>"
        "<repack_into type='drq' container='Game.drq'><repack type='raw' input0_channel0='a' to='a' size='1'/>"
        "</repack_into></archive><pass/><nonfatal><delete type='file' path='x'/></nonfatal></install>";
    auto* unit = Velmoran::Testing::IOMemoryUnit::Create(std::vector<uint8_t>(text.begin(), text.end()));
    OperationList list;
    FileListParser parser(&list);
    EXPECT_EQ(parser.InternalLoad(unit, "InstallerFileList.xml"), InstallerStatus());
    Velmoran::IOUnit::ReleaseQuietly(unit);
    // Twelve comes from install giving two operations at its start and one at its end, archive,
    // repack_into and nonfatal two each, and repack, pass and delete one each: 3 + 6 + 3.
    EXPECT_EQ(list.GetCount(), 12u);
    ResultList results;
    EXPECT_TRUE(list.Validate(results));
    EXPECT_TRUE(list.CalculateDiskSpaceAndInstallDuration(results));
    EXPECT_TRUE(results.empty());
    // Executing opens Game.drq, which is not there: the archive operations' tests run lists that
    // have their archives.
}

} // namespace
