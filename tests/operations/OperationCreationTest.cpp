// How elements become operations: the attribute tables of the classes of this library, the
// refusals of the classes that take no attribute, and the location keywords, through the real
// file-list parser.
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/MessageOperations.h"
#include "installer/operations/PathOperations.h"
#include "installer/services/SymbolTable.h"
#include "tests/operations/FileListRun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using VelmoranTest::ClassNames;
using VelmoranTest::FileListRun;

// Feeds XML text to the parser and inspects the operations that come out, by class name and order,
// and in some tests by their fields.
class OperationCreationTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    // The parser finds classes by name, so they are registered before any list is read. The
    // contact text is fixed because the refusals carry it in the middle and are compared whole.
    void SetUp() override
    {
        RegisterOperationClasses();
        InstallerLocalization->SetSymbol("ContactTechSupport", "Call us.");
    }
};

// A bad attribute costs at most the operation it belongs to. The elements after it are still
// turned into operations, so every case checks the returned status and the full sequence of
// classes.
TEST_F(OperationCreationTest, AttributesAreCheckedPerElementAndBadOnesDoNotStopTheOthers)
{
    struct Case
    {
        const char* name;
        const char* list;
        std::vector<std::string> classes;
        InstallerStatus parsed;
    };
    // A later failure replaces an earlier one, but a later success does not clear it. In the flunk
    // case "a" and "b" are both unknown and "b" is reported. An install element makes BeginInstall
    // and then OpenPass from the same attributes; both refuse x="1", so the pass's message remains
    // and only FinishInstall is left. With multipass_install only BeginInstall is refused, and the
    // pass inside it is still made.
    const Case cases[] = {
        {"a name in the wrong case",
         "<multipass_install><base Path=\"x\" path=\"data\\\"/></multipass_install>",
         {"BeginInstall", "OpenBasePath", "CloseBasePath", "FinishInstall"},
         InstallerStatus(k_severityError, "Unrecognized attribute \"Path\". (AttributeParser::Parse)")},
        {"two unknown names report the second",
         "<multipass_install><flunk a=\"1\" message=\"no\" b=\"2\"/></multipass_install>",
         {"BeginInstall", "Flunk", "FinishInstall"},
         InstallerStatus(k_severityError, "Unrecognized attribute \"b\". (AttributeParser::Parse)")},
        {"multipass_install with an attribute",
         "<multipass_install x=\"1\"><pass/></multipass_install>",
         {"OpenPass", "FinishInstall"},
         InstallerStatus(k_severityError, "Unrecognized attribute. Call us. (BeginInstall::Create)")},
        {"install with an attribute keeps the refusal of its pass",
         "<install x=\"1\"></install>",
         {"FinishInstall"},
         InstallerStatus(k_severityError, "Unrecognized attribute. Call us. (OpenPass::Create)")},
        {"pass with an attribute",
         "<multipass_install><pass n=\"2\"/></multipass_install>",
         {"BeginInstall", "FinishInstall"},
         InstallerStatus(k_severityError, "Unrecognized attribute. Call us. (OpenPass::Create)")},
        {"nonfatal with an attribute makes no start, its end stays",
         "<install><nonfatal quiet=\"1\"></nonfatal></install>",
         {"BeginInstall", "OpenPass", "EndNonfatal", "FinishInstall"},
         InstallerStatus(k_severityError, "Unrecognized attribute. Call us. (BeginNonfatal::Create)")},
        {"a location in another case is not localized",
         "<install><target location=\"Root\"></target></install>",
         {"BeginInstall", "OpenPass", "OpenTargetPath", "CloseTargetPath", "FinishInstall"},
         InstallerStatus(k_severityError,
                         "Unrecognized location \"Root\". (OpenSourceOrTargetPath::SetLocation)")},
        {"the closing elements read no attributes",
         "<install><source location=\"user\" z=\"1\"></source><log message=\"hi\"/></install>",
         {"BeginInstall", "OpenPass", "OpenSourcePath", "CloseSourcePath", "Log", "FinishInstall"},
         InstallerStatus(k_severityError, "Unrecognized attribute \"z\". (AttributeParser::Parse)")},
        {"every attribute known",
         "<install><source destination=\"user\"><progress message=\"m\"/><warn "
         "message=\"w\"/></source></install>",
         {"BeginInstall", "OpenPass", "OpenSourcePath", "ProgressMessage", "Warn", "CloseSourcePath",
          "FinishInstall"},
         InstallerStatus()},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        // A new run for each case keeps the operations of one list out of the next.
        FileListRun run;
        EXPECT_EQ(run.Parse(test.list), test.parsed);
        EXPECT_EQ(ClassNames(run.m_list), test.classes);
    }
}

// The good attribute stands after the bad one in base and target and before it in flunk, so the
// test covers both orders.
TEST_F(OperationCreationTest, TheOtherAttributesOfARefusedElementStillApply)
{
    FileListRun run;
    // The returned status is ignored here: the list is faulty on purpose, and only the values that
    // were stored matter.
    run.Parse("<install><base Path=\"x\" path=\"data\\\"/><target bad=\"1\" location=\"desktop\"></target>"
              "<flunk message=\"stop\" other=\"1\"/></install>");
    // Guards the casts below, which are unchecked and use fixed positions. Counting from zero,
    // OpenBasePath is at 2, OpenTargetPath at 4 and Flunk at 6; with another sequence they would
    // read an object as the wrong class.
    ASSERT_EQ(ClassNames(run.m_list),
              (std::vector<std::string>{"BeginInstall", "OpenPass", "OpenBasePath", "CloseBasePath",
                                        "OpenTargetPath", "CloseTargetPath", "Flunk", "FinishInstall"}));
    EXPECT_EQ(static_cast<OpenBasePath*>(run.m_list.GetOperation(2))->m_path, "data\\");
    EXPECT_EQ(static_cast<OpenTargetPath*>(run.m_list.GetOperation(4))->m_location,
              uint32_t(k_locationDesktop));
    EXPECT_EQ(static_cast<Flunk*>(run.m_list.GetOperation(6))->m_result,
              InstallerStatus(k_severityError, "stop"));
}

// A missing location is no parse error, as the parser judges only the attributes it is given.
// Validate is the one to notice, and its error is the only result: the flunk behind it adds none.
TEST_F(OperationCreationTest, ATargetWithoutLocationFailsValidation)
{
    FileListRun run;
    ASSERT_EQ(run.Parse("<install><target></target><flunk message=\"not reached\"/></install>"),
              InstallerStatus());
    EXPECT_FALSE(run.RunPass("Validate"));
    EXPECT_EQ(run.m_results,
              ResultList{InstallerStatus(
                  k_severityError, "Location not specified. Call us. (OpenSourceOrTargetPath::Validate)")});
}

TEST_F(OperationCreationTest, BlocksOfOneKindDoNotNestAndTheRunGoesOn)
{
    FileListRun run;
    // Location "user" refers to the install folder, which SetUp leaves alone, so this test
    // supplies one.
    InstallerState->m_installPath = "\\games\\Orrenhold\\";
    ASSERT_EQ(run.Parse("<install><target location=\"user\"><target location=\"root\"></target></target>"
                        "</install>"),
              InstallerStatus());
    EXPECT_FALSE(run.RunPass("Validate"));
    // Exactly one error is expected: the inner target is refused, and neither of the two closing
    // elements adds a complaint. The count is asserted before the first entry is read, since
    // indexing an empty list would be undefined.
    ASSERT_EQ(run.m_results.size(), 1u);
    EXPECT_EQ(run.m_results[0].m_severity, k_severityError);
    // The state's reset after the pass leaves no target behind for the next pass.
    EXPECT_EQ(InstallerState->m_string[InstallerState::k_targetPath], "");
}

} // namespace
