// The streaming layer's start and what it answers from the manifest: existence, file
// information and folder listings merged with the disk, and its shutdown.

#include "core/Error.h"
#include "core/File.h"
#include "core/Streaming.h"
#include "streaming/ManifestStoreInternal.h"
#include "streaming/StreamingLayer.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <utility>

namespace Velmoran::Testing
{
namespace
{

using Streaming::CanonicalPath;
using Streaming::InitializeStreaming;

// Builds a small game folder in which the manifest and the disk disagree on purpose, starts the
// layer on it, then asks the ordinary File functions and checks which source answered. The fixture
// only prepares files and clears the error chain, so each test makes its own InitializeStreaming
// call, and the destructor stops the layer. The layer, the error chain and the working directory
// are process-wide, so whatever a test changes there has to be undone before the next one. The
// last two tests are a pair: one runs the other in a child process and inspects its system calls.
std::vector<std::string> Errors()
{
    std::vector<ErrorEntry*> entries;
    CollectErrors(GetErrorChain(), k_errorDomainStreamingStorage, entries);
    std::vector<std::string> texts;
    // Walks the collected entries backwards, so the first one collected ends up last, where back()
    // finds it.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        texts.emplace_back((*it)->m_message);
    return texts;
}

std::string WorkingDirectory()
{
    char folder[1024] = "";
    // EXPECT rather than ASSERT, because ASSERT returns without a value and the function returns a
    // string. On failure the buffer's initial empty text is what a caller would normally get.
    EXPECT_TRUE(File::GetWorkingDirectory(folder, sizeof folder));
    return folder;
}

std::string Lower(std::string text)
{
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    for (auto& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class StreamingLayerTest : public ::testing::Test
{
protected:
    // The working directory is read before any test can change it, so the destructor has the right
    // one to go back to.
    StreamingLayerTest() : m_saved(WorkingDirectory())
    {
        MakeFolders(m_game / "Data");
        WriteTextFile(m_game / "Data/Disk.drq", "12345");
        WriteTextFile(m_game / "Data/Foo.drq", "x");
        WriteTextFile(m_game / "Data/Extra.txt", "y");
        // Each entry covers one disagreement: Disk.drq has 5 bytes on disk but 100 here, foo.drq
        // differs in case from the disk's Foo.drq, Only.drq is not on disk, Sub has no size, and
        // Part.drq has only a .part file beside it.
        WriteTextFile(m_game / "Orh.mfil", "file=Data/Disk.drq\nsize=100\nfile=Data/foo.drq\nsize=200\n"
                                           "file=Data/Only.drq\nsize=300\nfile=Data/Sub\nfile=Data/Part.drq\nsize=7\n");
        WriteTextFile(m_game / "Data/Part.drq.part", "p");
        SetErrorChain(nullptr);
    }
    ~StreamingLayerTest() override
    {
        // Runs after every test, including those that already called ShutdownStreaming or whose
        // start failed, so it must be harmless on a stopped layer.
        Streaming::ShutdownStreamingLayer();
        EXPECT_TRUE(File::SetWorkingDirectory(m_saved.c_str()));
        SetErrorChain(nullptr);
    }

    // The folder's listing through the whole stack: name and value, in the order reported.
    static std::vector<std::pair<std::string, uint32_t>> List(const std::string& folder)
    {
        std::vector<std::pair<std::string, uint32_t>> names;
        (void)File::ProcessDir(folder.c_str(), &names, [](const File::ProcessDirRecord* record) {
            // The lambda captures nothing and reaches the vector through the record's context
            // pointer, so the pointer passed to ProcessDir must have exactly the type cast to
            // here.
            static_cast<std::vector<std::pair<std::string, uint32_t>>*>(record->context)->emplace_back(record->name,
                                                                                                   record->folderFlag);
            return true;
        }, 0);
        return names;
    }

    TempDir m_game;
    std::string m_saved;
};

TEST_F(StreamingLayerTest, AnswersFromTheManifest)
{
    ASSERT_TRUE(InitializeStreaming((m_game / "Orh.mfil").c_str(), nullptr, nullptr, nullptr, 0)) << Errors().size();
    EXPECT_TRUE(Streaming::IsStreamingInitialized());
    EXPECT_TRUE(IsStreamingInitialized()); // through core's hooks
    // Starting must leave the process's working directory as it was.
    EXPECT_EQ(WorkingDirectory(), m_saved);
    EXPECT_EQ(Streaming::GetStreamingBlockSize(), 16384);

    struct Case
    {
        const char* path;
        uint32_t kind;
    };
    // Kind 1 is a file, 2 a folder and 0 nothing. Only.drq in either spelling can come only from
    // the manifest, while Extra.txt is absent from it and shows that the disk is still asked.
    for (const Case& c : std::vector<Case>{{"Data/Only.drq", 1}, {"Data/Disk.drq", 1}, {"Data/Sub", 2},
                                           {"data/ONLY.DRQ", 1}, {"Data/Missing.drq", 0}, {"Data/Extra.txt", 1},
                                           {"Data", 2}})
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(File::Exists((m_game / c.path).c_str()), c.kind);
    }

    // The manifest's size and kind, not the disk's, and nothing read from the disk.
    for (const char* name : {"Data/Disk.drq", "Data/Part.drq", "Data/Only.drq"})
    {
        SCOPED_TRACE(name);
        File::FileInfo info{};
        ASSERT_TRUE(File::GetFileInfo((m_game / name).c_str(), &info));
        // The store is keyed by canonical path, so the name goes through CanonicalPath before the
        // lookup.
        const auto* item = File::Manifests::GetManifestStore().FindFileItem(CanonicalPath((m_game / name).c_str()));
        ASSERT_NE(item, nullptr);
        // For Disk.drq this is 100, not the 5 bytes on disk.
        EXPECT_EQ(info.size, item->m_size);
        EXPECT_EQ(info.kind, 1u);
        EXPECT_EQ(info.attributes, File::k_attributeFile);
        EXPECT_EQ(info.modificationTime, 0);
    }
    File::FileInfo folderInfo{};
    ASSERT_TRUE(File::GetFileInfo((m_game / "Data/Sub").c_str(), &folderInfo));
    EXPECT_EQ(folderInfo.kind, 2u);

    // A file on disk and in the manifest once, with the disk's spelling and value; manifest-only
    // files as plain files; the size-0 item (its folder made by the load) from the disk alone.
    EXPECT_EQ(List(m_game / "Data"), (std::vector<std::pair<std::string, uint32_t>>{{"Disk.drq", 0},
                                                                                   {"Extra.txt", 0},
                                                                                   {"Foo.drq", 0},
                                                                                   {"Only.drq", 0},
                                                                                   {"Part.drq", 0},
                                                                                   {"Part.drq.part", 0},
                                                                                   {"Sub", 1}}));
    EXPECT_EQ(List(m_game.Path()), (std::vector<std::pair<std::string, uint32_t>>{{"Data", 1}, {"Orh.mfil", 0}}));

    // A stopped layer passes everything down.
    Streaming::ShutdownStreaming();
    EXPECT_FALSE(IsStreamingInitialized());
    EXPECT_EQ(File::Exists((m_game / "Data/Only.drq").c_str()), 0u);
    // Seven names become five: Only.drq and Part.drq existed only in the manifest, while the Sub
    // folder made by the load stays on disk.
    EXPECT_EQ(List(m_game / "Data").size(), 5u);
    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfo((m_game / "Data/Disk.drq").c_str(), &info));
    // The length of "12345", now that the manifest's 100 no longer hides it.
    EXPECT_EQ(info.size, 5);
}

TEST_F(StreamingLayerTest, StartsOnce)
{
    TempDir other;
    WriteTextFile(other / "Installer.mfil", "file=Own.drq\nsize=1\n");
    ASSERT_TRUE(InitializeStreaming((other / "Installer.mfil").c_str(), nullptr, nullptr, nullptr, 0));
    // The second start keeps the first manifest.
    ASSERT_TRUE(InitializeStreaming((m_game / "Orh.mfil").c_str(), nullptr, nullptr, nullptr, 0));
    // The second call returned true yet changed nothing: Own.drq from the first manifest is still
    // known, and Only.drq from the second is not.
    EXPECT_EQ(File::Exists((other / "Own.drq").c_str()), 1u);
    EXPECT_EQ(File::Exists((m_game / "Data/Only.drq").c_str()), 0u);
}

TEST_F(StreamingLayerTest, NamesResolveAgainstTheDataPath)
{
    TempDir data;
    MakeFolders(data / "Data");
    // The fourth argument replaces the manifest's own folder as the base for its names, so
    // Only.drq appears under data and no longer under m_game.
    ASSERT_TRUE(InitializeStreaming((m_game / "Orh.mfil").c_str(), nullptr, "suffix", data.Path().c_str(), 0));
    EXPECT_EQ(File::Exists((data / "Data/Only.drq").c_str()), 1u);
    EXPECT_EQ(File::Exists((m_game / "Data/Only.drq").c_str()), 0u);
    EXPECT_STREQ(Streaming::GetStreamingNameSuffix(), "suffix");
    EXPECT_EQ(Errors(), std::vector<std::string>{});
}

TEST_F(StreamingLayerTest, DataPathThatNamesAFile)
{
    ASSERT_TRUE(InitializeStreaming((m_game / "Orh.mfil").c_str(), nullptr, nullptr, (m_game / "Orh.mfil").c_str(), 0));
    // An unusable data path is not fatal: the start succeeds, leaves this single error, and names
    // resolve against the manifest's folder.
    EXPECT_EQ(Errors(), std::vector<std::string>{"InitializeStreaming - Invalid data path specified"});
    EXPECT_EQ(File::Exists((m_game / "Data/Only.drq").c_str()), 1u);
}

TEST_F(StreamingLayerTest, NoManifestStreamsNothing)
{
    ASSERT_TRUE(InitializeStreaming(nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_TRUE(Streaming::IsStreamingInitialized());
    EXPECT_EQ(File::Exists((m_game / "Data/Only.drq").c_str()), 0u);
    // Disk.drq, Foo.drq, Extra.txt and Part.drq.part. Without a manifest load nothing creates Sub.
    EXPECT_EQ(List(m_game / "Data").size(), 4u);
}

TEST_F(StreamingLayerTest, ManifestsThatDoNotLoad)
{
    struct Case
    {
        const char* name;
        std::string document;
    };
    // An empty document means no file is written at all. The other two exist but are refused: one
    // has no key=value line, the other names a path outside the folder.
    for (const Case& c : std::vector<Case>{{"missing", ""}, {"one word", "manifest"}, {"climbing", "file=../x\nsize=1\n"}})
    {
        SCOPED_TRACE(c.name);
        // Clears the previous case's errors, so the text checked below belongs to this start.
        SetErrorChain(nullptr);
        std::string path = m_game / "bad.mfil";
        std::remove(path.c_str());
        if (!c.document.empty())
            WriteTextFile(path, c.document);
        EXPECT_FALSE(InitializeStreaming(path.c_str(), nullptr, nullptr, nullptr, 0));
        // A failed start must leave nothing behind, or the next case would meet a running layer
        // that keeps its first manifest.
        EXPECT_FALSE(Streaming::IsStreamingInitialized());
        EXPECT_EQ(Errors().back(), "InitializeStreaming - Could not load manifest");
        EXPECT_EQ(WorkingDirectory(), m_saved);
    }
}

TEST_F(StreamingLayerTest, RelativeTextsAreResolvedEachTime)
{
    TempDir second;
    ASSERT_TRUE(InitializeStreaming(nullptr, nullptr, nullptr, nullptr, 0));
    ASSERT_TRUE(File::SetWorkingDirectory(m_game.Path().c_str()));
    std::string before = CanonicalPath("Data/A.drq");
    ASSERT_TRUE(File::SetWorkingDirectory(second.Path().c_str()));
    // Same text, new working directory: the result must follow the change rather than a remembered
    // folder.
    std::string after = CanonicalPath("Data/A.drq");
    EXPECT_EQ(before, Lower(m_game / "Data/A.drq"));
    EXPECT_EQ(after, Lower(second / "Data/A.drq"));
    // Absolute texts: separators made native, lower case.
    EXPECT_EQ(CanonicalPath((m_game.Path() + "\\Data\\B.DRQ").c_str()), Lower(m_game / "Data/B.DRQ"));
    Streaming::ShutdownStreaming();
    // Once the layer is stopped there is no canonical form, even for an absolute path.
    EXPECT_EQ(CanonicalPath((m_game / "x").c_str()), "");
}

// Closing a handle of a file that is not streamed forces nothing to disk: the child part of the
// next test, run under strace.
TEST_F(StreamingLayerTest, CreateWriteCloseWithTheLayerPushed)
{
    // Set only by the parent test, so an ordinary run skips this one.
    const char* folder = std::getenv("VELMORAN_STREAMING_FSYNC_FOLDER");
    if (!folder)
        GTEST_SKIP() << "run by ClosingForcesNothingToDisk";
    ASSERT_TRUE(InitializeStreaming((m_game / "Orh.mfil").c_str(), nullptr, nullptr, nullptr, 0));
    for (int i = 0; i < 10000; ++i)
    {
        std::string path = std::string(folder) + "/f" + std::to_string(i);
        File::FileHandle* handle = nullptr;
        ASSERT_TRUE(File::Open(path.c_str(), File::k_modeCreateForWrite, &handle)) << path;
        ASSERT_TRUE(File::WriteExactly(handle, "data", 4));
        ASSERT_TRUE(File::Close(handle));
    }
}

TEST_F(StreamingLayerTest, ClosingForcesNothingToDisk)
{
    // Keeps the parent from running when the variable is already set, so it cannot start itself
    // again.
    if (std::getenv("VELMORAN_STREAMING_FSYNC_FOLDER"))
        GTEST_SKIP();
    TempDir files;
    std::string summary = files / "strace.txt";
    setenv("VELMORAN_STREAMING_FSYNC_FOLDER", files.Path().c_str(), 1);
    // The leak checker cannot run under a tracer.
    const bool hadOptions = std::getenv("ASAN_OPTIONS") != nullptr;
    std::string savedOptions = hadOptions ? std::getenv("ASAN_OPTIONS") : "";
    // Appended after existing options with a colon, so "a=1" becomes "a=1:detect_leaks=0" and the
    // caller's settings survive.
    setenv("ASAN_OPTIONS", (savedOptions.empty() ? "detect_leaks=0" : savedOptions + ":detect_leaks=0").c_str(), 1);
    char self[4096] = "";
    // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    ProgramResult run = RunProgram({"strace", "-f", "-c", "-e", "trace=fsync,fdatasync", "-o", summary,
                                    self, "--gtest_filter=StreamingLayerTest.CreateWriteCloseWithTheLayerPushed"});
    // The environment is put back before the run is checked, because a failing ASSERT returns at
    // once and later tests would inherit the changes.
    unsetenv("VELMORAN_STREAMING_FSYNC_FOLDER");
    if (hadOptions)
        setenv("ASAN_OPTIONS", savedOptions.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    ASSERT_EQ(run.status, 0) << run.output;
    // Exit status 0 is not enough, since a skipped test also gives it; this proves the loop really
    // ran.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    EXPECT_EQ(ReadTextFile(files / "f9999"), "data");
    std::string text = ReadTextFile(summary);
    // The summary lists only calls that were made, so a missing name means a count of zero.
    // "fdatasync" does not contain "fsync", hence two searches.
    EXPECT_EQ(text.find("fsync"), std::string::npos) << text;
    EXPECT_EQ(text.find("fdatasync"), std::string::npos) << text;
}

} // namespace
} // namespace Velmoran::Testing
