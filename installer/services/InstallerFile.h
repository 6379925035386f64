// The installer's file wrappers. InstallerFile holds one open file (offset-addressed reads and
// writes, its size, its resource fork, its Finder information); LineWriter appends text to one
// through a 4096-byte buffer and ends lines with CR LF. Every failure comes back as an
// InstallerStatus with a localized template, paths in native form; nothing is thrown.
//
// Threading: an object is used by one thread at a time.
#pragma once

#include "core/ByteBuffer.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Velmoran
{
class IOUnit;
}

class InstallerFile
{
public:
    InstallerFile() = default;
    // Closes; a failure is only logged (LogUnusedResult): call Close to learn it.
    ~InstallerFile();
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    bool IsOpen() const { return !m_name.empty(); }
    // The native path of the open file; "<unknown>" when closed.
    std::string GetName() const;
    // The open file's unit (owned by the object), null when closed.
    Velmoran::IOUnit* GetUnit() const { return m_unit; }

    // Opens an existing file read-write, else read-only. Refused on an open object, which then
    // keeps its file.
    InstallerStatus Open(const std::string& path);
    // Opens the file's resource fork.
    InstallerStatus OpenRF(const std::string& path);
    // Creates the file, or truncates an existing one, for reading and writing. Refused on an
    // open object like Open.
    InstallerStatus Create(const std::string& path, uint32_t extraMode = 0);
    // Create's exclusive form for a file that is to replace `model`, the last name of a regular file
    // in the same folder: the new file gets the model's permission bits when it can
    // (File::CreateLike), and `modelTaken` says whether it did.
    InstallerStatus CreateLike(const std::string& path, const std::string& model, uint32_t extraMode,
                               bool& modelTaken);
    // Closed afterwards also when the close fails.
    InstallerStatus Close();

    InstallerStatus Resize(uint32_t size);
    // A file of 4 GiB or more is a warning and gives all ones.
    InstallerStatus GetFileSize(uint32_t& size);
    InstallerStatus Read(uint32_t offset, uint32_t count, void* destination);
    InstallerStatus Overwrite(uint32_t offset, uint32_t count, const void* source);
    // Finder information of the file named by the object. A file the system cannot find is the
    // Part's failure (a warning for type and creator, an error for the flags); a volume that
    // refuses the information is a warning for both and leaves the file's data untouched.
    InstallerStatus SetTypeAndCreator(uint32_t type, uint32_t creator);
    InstallerStatus SetFinderFlags(uint16_t flags);

    // The whole file into the buffer; on an error the buffer is left empty. A file of 4 GiB or
    // more is refused before anything is allocated.
    static InstallerStatus ReadAll(const std::string& path, Velmoran::ByteBuffer& buffer);

private:
    InstallerStatus OpenAt(const std::string& native, const char* tag);
    // Create, and CreateLike when a model is given.
    InstallerStatus CreateFile(const std::string& path, uint32_t extraMode, const char* model, bool* modelTaken);
    InstallerStatus SetFinderInfo(bool flagsOnly, uint32_t type, uint32_t creator, uint16_t flags);

    std::string m_name;
    Velmoran::IOUnit* m_unit = nullptr;
};

class LineWriter : public InstallerFile
{
public:
    LineWriter() { m_buffer.reserve(k_bufferSize); }
    // Close; a failure is only logged (LogUnusedResult): call Close to learn it.
    ~LineWriter();

    // Opens an existing file and appends after its last byte. A file of 4 GiB or more is refused
    // (the 32-bit write position would wrap onto the file's start) and left closed.
    InstallerStatus Open(const std::string& path);
    // Appends to the buffer, which is flushed once it holds 4096 bytes or more.
    InstallerStatus Write(const std::string& text);
    // Write of the text and CR LF.
    InstallerStatus WriteLine(const std::string& text);
    // Writes the buffer at the position; position and buffer move on whatever the write
    // returned, so later text lands after a gap and the caller sees the error.
    InstallerStatus Flush();
    // Flush, then close the file; both results merged.
    InstallerStatus Close();

    static constexpr uint32_t k_bufferSize = 4096;

private:
    uint32_t m_position = 0;
    std::vector<char> m_buffer;
};
