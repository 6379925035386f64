// The 'crc ' units: compute an MD5 or CRC-32 digest of a stream while it is read or written in
// order from offset 0, and hand the digest to a callback once the last byte has passed. The
// callback decides what a digest means (an archived file compares it with the one it recorded);
// its answer becomes the result of the call that completed the stream, and of every later call
// that finds the stream complete. Bytes out of order (a gap ahead of the digest) are not fed;
// bytes already counted are not fed twice.
//
// Threading: not safe for concurrent calls (a lock unit above it serialises them). A write that
// extends the digest hashes on a pool worker while the calling thread writes below, and waits for
// it before returning.
#pragma once

#include "core/Digest.h"
#include "core/IOUnit.h"

namespace Velmoran
{

class IOChecksumUnit : public IOUnitWithIdentifier<MakeUnitIdentifier("crc ")>
{
public:
    // The value handed to the callback; 0 until set.
    virtual void SetCallbackArgument(uintptr_t argument) = 0;

protected:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
};

// The stream bookkeeping shared by both digests.
class IOChecksumUnitInternal : public IOChecksumUnit
{
public:
    bool Read(void* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const void* buffer, int64_t offset, uint32_t size) override;
    bool SetSize(int64_t size) override;
    // With finish on close, reads the rest of the stream through this unit so the digest
    // completes; otherwise, or when it is complete already, true.
    bool Close() override;
    void SetCallbackArgument(uintptr_t argument) override { m_argument = argument; }

protected:
    IOChecksumUnitInternal(bool ownsMemory, IOUnit* below, int64_t end, bool finishOnClose)
        : IOChecksumUnit(ownsMemory, below), m_end(end), m_finishOnClose(finishOnClose)
    {
    }

    virtual void Update(const void* data, size_t size) = 0;
    // Completes the digest and returns the callback's answer.
    virtual bool Final() = 0;

    uintptr_t m_argument = 0;

private:
    bool Clamp(int64_t offset, uint32_t* size, const uint32_t* bytesRead) const;
    void Feed(const uint8_t* data, int64_t offset, int64_t count);
    // Final's answer, computed the first time the stream is complete.
    bool Finish();
    static void FeedJob(uintptr_t job);

    int64_t m_position = 0;
    int64_t m_end;
    bool m_finishOnClose;
    bool m_finished = false;
    bool m_result = false;
};

using IOMD5Callback = bool (*)(uintptr_t argument, const uint8_t digest[k_md5DigestSize]);
using IOCRCCallback = bool (*)(uintptr_t argument, uint32_t crc);

class IOMD5ChecksumUnit final : public IOChecksumUnitInternal
{
public:
    // An MD5 of the bytes [0, end) of inner, taking over the caller's reference to it. With a null
    // inner unit or a null callback no digest is wanted and inner itself comes back. Otherwise the
    // new unit, also stored in *unit when that is given (so the caller can set the argument).
    static IOUnit* Create(IOUnitContainer* container, int64_t end, IOMD5Callback callback, bool finishOnClose,
                          IOChecksumUnit** unit, IOUnit* inner);
    static IOUnit* Create(int64_t end, IOMD5Callback callback, bool finishOnClose, IOChecksumUnit** unit,
                          IOUnit* inner)
    {
        return Create(nullptr, end, callback, finishOnClose, unit, inner);
    }

    IOMD5ChecksumUnit(bool ownsMemory, IOUnit* below, int64_t end, IOMD5Callback callback,
                      bool finishOnClose);

    static uint32_t GetUnitSize() { return sizeof(IOMD5ChecksumUnit); }

private:
    void Update(const void* data, size_t size) override { MD5Update(&m_context, data, size); }
    bool Final() override;

    IOMD5Callback m_callback;
    MD5Context m_context;
};

class IOCRCChecksumUnit final : public IOChecksumUnitInternal
{
public:
    // The standard CRC-32 of the bytes [0, end) of inner; arguments as for IOMD5ChecksumUnit.
    static IOUnit* Create(IOUnitContainer* container, int64_t end, IOCRCCallback callback, bool finishOnClose,
                          IOChecksumUnit** unit, IOUnit* inner);
    static IOUnit* Create(int64_t end, IOCRCCallback callback, bool finishOnClose, IOChecksumUnit** unit,
                          IOUnit* inner)
    {
        return Create(nullptr, end, callback, finishOnClose, unit, inner);
    }

    IOCRCChecksumUnit(bool ownsMemory, IOUnit* below, int64_t end, IOCRCCallback callback, bool finishOnClose)
        : IOChecksumUnitInternal(ownsMemory, below, end, finishOnClose), m_callback(callback)
    {
    }

    static uint32_t GetUnitSize() { return sizeof(IOCRCChecksumUnit); }

private:
    void Update(const void* data, size_t size) override { m_crc = ComputeCRC32(data, size, m_crc); }
    bool Final() override { return m_callback(m_argument, m_crc); }

    IOCRCCallback m_callback;
    uint32_t m_crc = 0;
};

} // namespace Velmoran
