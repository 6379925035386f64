// ogg_decode IN.ogg OUT.wav: decodes a whole Ogg Vorbis file to RIFF/WAVE, the samples streamed to
// the file behind their header as the ogg converter streams them to its target.
#include "installer/operations/InstallerOgg.h"

#include "BenchFiles.h"

#include <cstdio>

namespace
{

// The file is open only between a successful Begin and the next Abandon or Close, and m_file is
// null otherwise. Write, Abandon and Close use m_file unchecked, so they must come after a Begin
// that returned true.
class FileSink final : public OggWaveSink
{
public:
    // Keeps the pointer, not a copy: the path must outlive the sink, as argv does.
    explicit FileSink(const char* path) : m_path(path) {}
    ~FileSink() override
    {
        if (m_file)
            std::fclose(m_file);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    bool Begin(uint32_t) override
    {
        // The size passed in is not needed, since the file grows as it is written; an existing
        // output is emptied here.
        m_file = std::fopen(m_path, "wb");
        return m_file != nullptr;
    }
    bool Write(const uint8_t* bytes, uint32_t count) override
    {
        return std::fwrite(bytes, 1, count, m_file) == count;
    }
    void Abandon() override
    {
        std::fclose(m_file);
        m_file = nullptr;
    }
    bool Close()
    {
        // Buffered bytes may reach the disk only now, so a failed close means an incomplete file.
        // Clearing m_file keeps the destructor from closing it twice.
        const bool closed = std::fclose(m_file) == 0;
        m_file = nullptr;
        return closed;
    }

private:
    const char* m_path;
    FILE* m_file = nullptr;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: ogg_decode IN.ogg OUT.wav\n");
        return 2;
    }
    const VelmoranBench::MappedFile stream(argv[1]);
    if (!stream.Valid())
    {
        std::fprintf(stderr, "ogg_decode: cannot read %s\n", argv[1]);
        return 1;
    }
    FileSink sink(argv[2]);
    const InstallerStatus status = InstallerStreamOgg(stream.Data(), stream.Size(), sink);
    if (status.m_severity != k_severitySuccess)
    {
        std::fprintf(stderr, "ogg_decode: %s\n", status.m_message.c_str());
        return 1;
    }
    return sink.Close() ? 0 : 1;
}
