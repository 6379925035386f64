// Runs a fuzzer-chosen sequence of reads, writes, size changes and flushes through a block cache
// unit and a plain model side by side; any difference aborts.
#include "tests/core/BlockCacheModel.h"

#include <cstdio>
#include <cstdlib>

namespace
{

// Deals out the raw input in small numbers and never runs dry. Past the end it supplies zero
// bytes, so an input of any length, even an empty one, describes a valid run.
class Input
{
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_used >= m_size; }
    // Joins the bytes with the first one highest: 0x01 then 0x02 give 0x0102, or 258. Four bytes
    // are the most a result can hold.
    uint32_t Take(uint32_t bytes)
    {
        uint32_t value = 0;
        for (uint32_t i = 0; i < bytes; ++i)
        {
            value = (value << 8) | (m_used < m_size ? m_data[m_used++] : 0);
        }
        return value;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_used = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using Velmoran::Testing::BlockCacheModel;
    // Eight entries, so the mask of 7 below cannot index past the end. The sizes 3 and 7 cover
    // blocks that are not powers of two.
    static const uint32_t k_blockSizes[] = {1, 2, 3, 7, 16, 64, 512, 4096};
    Input input(data, size);
    uint32_t shape = input.Take(1);
    // One byte sets the whole shape. For 0x2B the low three bits are 3, so blocks have 7 bytes;
    // the next two are 1, so there are 2 lines; of the flags only m_runs is set.
    Velmoran::IOAlignUnitSettings settings{.m_blockSize = k_blockSizes[shape & 7],
                                           .m_lines = 1 + ((shape >> 3) & 3),
                                           .m_runs = (shape & 0x20) != 0,
                                           .m_exact = (shape & 0x40) != 0,
                                           .m_ordered = (shape & 0x80) != 0};
    // Offsets and sizes stay within a few dozen blocks so that the interesting boundaries recur.
    const uint32_t span = std::max<uint32_t>(256, settings.m_blockSize * 24);
    // At most half the span is filled, which leaves offsets beyond the end to choose.
    std::vector<uint8_t> initial(input.Take(2) % (span / 2));
    for (size_t i = 0; i < initial.size(); ++i)
    {
        initial[i] = uint8_t(i * 13 + 1);
    }
    BlockCacheModel model(settings, std::move(initial));
    // A full step uses five bytes of input. The cap bounds the time for a long input, and a last
    // step cut short is completed with zeros.
    for (int step = 0; step < 512 && !input.Empty(); ++step)
    {
        uint32_t operation = input.Take(1);
        int64_t offset = input.Take(2) % span;
        uint32_t length = input.Take(2) % span;
        bool ok = true;
        // The low three bits pick the operation: three in eight are reads, three writes, and one
        // each is a size change or a flush. Bit 0x80 does not affect that choice, so both kinds of
        // read occur.
        switch (operation % 8)
        {
        case 0:
        case 1:
        case 2:
            ok = model.Read(offset, length, (operation & 0x80) != 0);
            break;
        case 3:
        case 4:
        case 5:
            ok = model.Write(offset, length, uint8_t(operation));
            break;
        case 6:
            ok = model.SetSize(offset);
            break;
        default:
            ok = model.Flush();
            break;
        }
        if (!ok)
        {
            std::fprintf(stderr, "step %d: %s\n", step, model.Failure().c_str());
            std::abort();
        }
    }
    // Lines still dirty after the last step are written back here, so a wrong write-back shows
    // even if the input held no flush.
    if (!model.Flush())
    {
        std::fprintf(stderr, "final flush: %s\n", model.Failure().c_str());
        std::abort();
    }
    return 0;
}
