/*
 * Tests how file calls travel through a stack of layers. An API function sends a request with an
 * operation code to the top layer, whose table entry for that code either answers it or passes it
 * down. The first call builds the stack, with the POSIX layer above a null layer, and shutting it
 * down is final for the process. Tests that need a first call, push a layer or shut the stack down
 * therefore run in a child process, which reports its result as an exit status.
 */
#include "core/FileStack.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/PosixFileLayer.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace Velmoran;
using namespace Velmoran::File;

namespace
{

// Never destroyed: the recording layer stays on the stack until the file stack shuts down at exit,
// which, with the libraries shared, comes after this program's own statics are gone.
std::vector<uint32_t>& s_seen = *new std::vector<uint32_t>();

// Notes the code before passing the request on, so the first entry in s_seen is the one the API
// function sent. The answer from below is returned unchanged, and callers see real results.
bool RecordAndPass(FileStackLayer* layer, FileStackRequest* request)
{
    s_seen.push_back(request->operation);
    return PassDown(layer, request);
}

// Answers without passing down and calls every path a folder, so a plain file reported as a folder
// proves that this layer served the call.
bool AnswerExists(FileStackLayer*, FileStackRequest* request)
{
    request->info->kind = k_kindFolder;
    return true;
}

constexpr FileStackLayer MakeRecordingTemplate(const FileStackLayer* self)
{
    FileStackLayer layer{self, nullptr, {}};
    // Every table entry is filled, so no operation can get past the recorder.
    for (uint32_t i = 0; i < k_operationCount; ++i)
        layer.operations[i] = RecordAndPass;
    return layer;
}

// A layer that serves Exists itself and leaves every other operation to the layer below.
constexpr FileStackLayer MakeSparseTemplate(const FileStackLayer* self)
{
    FileStackLayer layer{self, nullptr, {}};
    // Operation codes advance in steps of 4, so a code has to be turned into a table index first.
    // The other entries stay null, and pushing the layer fills them from the layer below.
    layer.operations[OperationIndex(k_opExists)] = AnswerExists;
    return layer;
}

// A template carries its own address as its identity, and a layer on the stack is recognised by
// that address. Taking the address inside the object's own initialiser is allowed, because only
// its value is not ready yet.
const FileStackLayer s_recordingTemplate = MakeRecordingTemplate(&s_recordingTemplate);
const FileStackLayer s_sparseTemplate = MakeSparseTemplate(&s_sparseTemplate);

} // namespace

// Each test runs in its own process under CTest, but the file also runs as one binary, so tests
// that change the stack for good do it in a child process.
[[noreturn]] void ChildFirstCallBuildsNullAndPosixLayersAndIsServedByPosix()
{
    Testing::TempDir dir;
    Testing::WriteTextFile(dir / "f", "x");
    // Has to come before any other use of the stack, because the test is about the call that
    // builds it.
    bool firstAnswer = IsFile((dir / "f").c_str());
    FileStackLayer* posix = FindLayer(&s_posixLayerTemplate);
    // Exactly two layers: POSIX on top, the null layer under it and nothing further down.
    bool built = posix && posix == GetTopLayer() && posix->next &&
                 posix->next->identity == &s_nullLayerTemplate && !posix->next->next;
    std::exit(firstAnswer && built ? 0 : 1);
}

TEST(FileStack, FirstCallBuildsNullAndPosixLayersAndIsServedByPosix)
{
    EXPECT_EXIT(ChildFirstCallBuildsNullAndPosixLayersAndIsServedByPosix(), testing::ExitedWithCode(0), "");
}

[[noreturn]] void ChildFirstCallsFromSeveralThreadsBuildOneStack()
{
    Testing::TempDir dir;
    Testing::WriteTextFile(dir / "f", "x");
    const std::string file = dir / "f";
    constexpr int k_threads = 8;
    std::atomic<int> waiting{k_threads};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i)
        threads.emplace_back(
            [&]
            {
                // All at once: each spins until every thread is ready.
                waiting.fetch_sub(1);
                while (waiting.load() > 0)
                {
                }
                if (IsFile(file.c_str()))
                    answered.fetch_add(1);
            });
    for (std::thread& thread : threads)
        thread.join();
    FileStackLayer* top = GetTopLayer();
    // However many threads raced, the chain must be two layers long, and all eight calls must have
    // been answered correctly.
    bool one = top && top->identity == &s_posixLayerTemplate && top->next &&
               top->next->identity == &s_nullLayerTemplate && !top->next->next;
    std::exit(one && answered.load() == k_threads ? 0 : 1);
}

TEST(FileStack, FirstCallsFromSeveralThreadsBuildOneStack)
{
    // A fresh stack in each child; several rounds, since the threads may not meet in every one.
    for (int round = 0; round < 50; ++round)
    {
        SCOPED_TRACE(round);
        EXPECT_EXIT(ChildFirstCallsFromSeveralThreadsBuildOneStack(), testing::ExitedWithCode(0), "");
    }
}

TEST(FileStack, ReservedCodeIsUnsupportedAndNullLayerFailsWithoutCode)
{
    FileStackRequest request;
    request.operation = k_opReserved;
    SetLastErrorCode(0);
    // A reserved code fails and reports through the last error code, unlike the null layer below,
    // which fails and leaves that code as it was.
    EXPECT_FALSE(Dispatch(&request));
    EXPECT_EQ(GetLastErrorCode(), 9);

    FileStackLayer* nullLayer = FindLayer(&s_nullLayerTemplate);
    ASSERT_NE(nullLayer, nullptr);
    // Codes are 4 apart, so this visits each operation from the first bound to the last. The value
    // 12345 is only a marker: finding it unchanged shows that the null layer set no code.
    for (uint32_t code = k_opSetWorkingDirectory; code <= k_opWriteAt; code += 4)
    {
        FileStackRequest direct;
        direct.operation = code;
        SetLastErrorCode(12345);
        EXPECT_FALSE(DispatchToLayer(nullLayer, &direct)) << code;
        EXPECT_EQ(GetLastErrorCode(), 12345) << code;
    }
    FileStackRequest shutdown;
    shutdown.operation = k_opShutdown;
    // Shutdown is the exception to the loop above: the null layer accepts it. Passing it further
    // down still fails, since no layer is left to take it.
    EXPECT_TRUE(DispatchToLayer(nullLayer, &shutdown));
    EXPECT_FALSE(PassDown(nullLayer, &shutdown)) << "the bottom layer has nothing below";
    FileStackRequest bogus;
    bogus.operation = 10;
    EXPECT_FALSE(Dispatch(&bogus));
}

[[noreturn]] void ChildPushFillsEmptyOperationsFromBelowAndLeavesLowerLayersAlone()
{
    Testing::TempDir dir;
    Testing::WriteTextFile(dir / "f", "abc");
    GetTopLayer();
    FileStackLayer* posix = FindLayer(&s_posixLayerTemplate);
    if (!posix)
        std::exit(2);
    // Saved before the push, to show later that filling the new layer's table did not alter the
    // table below.
    LayerOperation posixExists = posix->operations[OperationIndex(k_opExists)];
    bool ok = FindLayer(&s_sparseTemplate) == nullptr && PushLayer(&s_sparseTemplate);
    FileStackLayer* top = GetTopLayer();
    // The layer is found by its template's address, and it must now be the top one.
    ok = ok && top->identity == &s_sparseTemplate && FindLayer(&s_sparseTemplate) == top;
    // Served by the new layer: everything is a folder.
    ok = ok && Exists((dir / "f").c_str()) == k_kindFolder;
    // Filled from below: GetFileInfo reaches POSIX.
    FileInfo info{};
    // The size of 3 is the length of "abc", so the real file was looked at and not an invented
    // answer.
    ok = ok && GetFileInfo((dir / "f").c_str(), &info) && info.size == 3;
    // An empty entry is filled with the very function pointer of the layer below.
    ok = ok && top->operations[OperationIndex(k_opOpen)] == posix->operations[OperationIndex(k_opOpen)];
    ok = ok && posix->operations[OperationIndex(k_opExists)] == posixExists;
    // Asking the POSIX layer directly starts below the new layer, so the same path is a file
    // again.
    ok = ok && LayerGetFileInfo(posix, (dir / "f").c_str(), &info) && info.kind == k_kindFile;
    std::exit(ok ? 0 : 1);
}

TEST(FileStack, PushFillsEmptyOperationsFromBelowAndLeavesLowerLayersAlone)
{
    EXPECT_EXIT(ChildPushFillsEmptyOperationsFromBelowAndLeavesLowerLayersAlone(), testing::ExitedWithCode(0),
                "");
}

[[noreturn]] void ChildApiFunctionsSendTheirOperationCodes()
{
    Testing::TempDir dir;
    std::string file = dir / "f";
    Testing::WriteTextFile(file, "0123456789");
    PushLayer(&s_recordingTemplate);
    struct Case
    {
        uint32_t code;
        bool (*call)(const std::string&);
    };
    // The order matters: the copy makes the file that the move renames and the delete removes.
    // Removing a directory is tried on a plain file and must fail, which still sends its code. The
    // working directory becomes "/" partway through, which does no harm because the file's path is
    // absolute.
    const Case cases[] = {
        {k_opExists, [](const std::string& p) { return Exists(p.c_str()) == k_kindFile; }},
        {k_opGetFileInfo,
         [](const std::string& p)
         {
             FileInfo i;
             return GetFileInfo(p.c_str(), &i);
         }},
        {k_opGetFreeSpace, [](const std::string& p) { return GetFreeSpace(p.c_str()) > 0; }},
        {k_opGetRootChars, [](const std::string& p) { return GetRootChars(p.c_str()) == 1; }},
        {k_opIsAbsolutePath, [](const std::string& p) { return IsAbsolutePath(p.c_str()); }},
        {k_opRemoveDirectory, [](const std::string& p) { return !RemoveDirectory(p.c_str()); }},
        {k_opSetWorkingDirectory, [](const std::string&) { return SetWorkingDirectory("/"); }},
        {k_opGetWorkingDirectory,
         [](const std::string&)
         {
             char b[64];
             return GetWorkingDirectory(b, sizeof b);
         }},
        {k_opMakeAbsolutePath,
         [](const std::string&)
         {
             char b[64];
             return MakeAbsolutePath("x", b, sizeof b, false);
         }},
        {k_opCreateDirectory, [](const std::string& p) { return CreateDirectory((p + "d").c_str(), false); }},
        {k_opCopy, [](const std::string& p) { return Copy(p.c_str(), (p + "c").c_str(), false); }},
        {k_opMove, [](const std::string& p) { return Move((p + "c").c_str(), (p + "m").c_str()); }},
        {k_opDelete, [](const std::string& p) { return Delete((p + "m").c_str()); }},
    };
    bool ok = true;
    for (const Case& c : cases)
    {
        s_seen.clear();
        bool answered = c.call(file);
        // Only the first code counts, so requests that the same call causes later do not disturb
        // the check.
        ok = ok && answered && !s_seen.empty() && s_seen.front() == c.code;
        // The exit status is the code of the operation that failed, which tells the cases apart.
        if (!ok)
            std::exit(static_cast<int>(c.code));
    }
    FileHandle* handle = nullptr;
    s_seen.clear();
    ok = Open(file.c_str(), k_modeReadWriteExistingNoLock, &handle) && s_seen.front() == k_opOpen;
    char buffer[4];
    uint32_t count = 4;
    // The file call is an argument, so it has already run and been recorded when the body looks at
    // s_seen. Clearing the list afterwards readies it for the next call.
    auto sent = [&](uint32_t code, bool answered)
    {
        bool first = answered && !s_seen.empty() && s_seen.front() == code;
        s_seen.clear();
        return first;
    };
    s_seen.clear();
    // After the first failure the short circuit skips the remaining calls, and the child ends with
    // status 99.
    ok = ok && sent(k_opRead, Read(handle, buffer, &count));
    ok = ok && sent(k_opReadAt, ReadAt(handle, buffer, 2, &count));
    ok = ok && sent(k_opWrite, WriteExactly(handle, "ab", 2));
    ok = ok && sent(k_opWriteAt, WriteAtExactly(handle, "cd", 0, 2));
    ok = ok && sent(k_opFlush, Flush(handle));
    ok = ok && sent(k_opSetPosition, SetPosition(handle, 1, k_originBegin));
    ok = ok && sent(k_opGetPosition, GetPosition(handle, nullptr));
    ok = ok && sent(k_opSetEOF, SetEOF(handle, 5, k_originBegin));
    // Asking by handle sends the same code as asking by path.
    ok = ok && sent(k_opGetFileInfo, GetHandleFileInfo(handle, nullptr));
    ok = ok && sent(k_opClose, Close(handle));
    std::exit(ok ? 0 : 99);
}

TEST(FileStack, ApiFunctionsSendTheirOperationCodes)
{
    EXPECT_EXIT(ChildApiFunctionsSendTheirOperationCodes(), testing::ExitedWithCode(0), "");
}

[[noreturn]] void ChildAfterShutdownEveryOperationFails()
{
    Testing::TempDir dir;
    Testing::WriteTextFile(dir / "f", "abc");
    // Proves that the stack worked before the shutdown, so the failures below come from the
    // shutdown and not from a bad path.
    bool before = IsFile((dir / "f").c_str());
    ShutdownFileStack();
    // The value 77 must survive: calls after shutdown fail without setting a code.
    SetLastErrorCode(77);
    FileHandle* handle = nullptr;
    uint32_t count = 5;
    char buffer[8];
    // Failed calls still set their outputs: the handle is null, the count drops from 5 to 0 and
    // the size reads -1. Pushing a layer must be refused and must not bring the stack back.
    bool ok = before && GetTopLayer() == nullptr && Exists((dir / "f").c_str()) == missing &&
              !Open((dir / "f").c_str(), k_modeReadExisting, &handle) && handle == nullptr &&
              !ReadAt(nullptr, buffer, 0, &count) && count == 0 && GetLastErrorCode() == 77 &&
              !PushLayer(&s_recordingTemplate) && FindLayer(&s_posixLayerTemplate) == nullptr &&
              GetHandleFileInfoPtr(nullptr)->size == -1;
    char text[16] = "unchanged";
    // On failure the caller's buffer becomes an empty string, so its old text cannot be taken for
    // a path.
    ok = ok && !GetWorkingDirectory(text, sizeof text) && text[0] == 0;
    std::exit(ok ? 0 : 1);
}

TEST(FileStack, AfterShutdownEveryOperationFails)
{
    EXPECT_EXIT(ChildAfterShutdownEveryOperationFails(), testing::ExitedWithCode(0), "");
}
