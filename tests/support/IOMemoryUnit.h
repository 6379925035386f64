// A bottom unit that keeps its bytes in memory, for tests, fuzz targets and benchmarks of the
// units above it. It logs every call it receives and can fail a chosen call, so a test can see
// exactly which transfers a unit makes below and what it does when one of them fails.
// One thread at a time, like the file unit it stands in for.
#pragma once

#include "core/Error.h"
#include "core/IOUnit.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <vector>

namespace Velmoran::Testing
{

struct IOCall
{
    uint32_t m_operation; // IOUnitOperation
    int64_t m_offset;
    int64_t m_size;
    bool operator==(const IOCall&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const IOCall& call)
    {
        return out << "{op " << call.m_operation << ", " << call.m_offset << ", " << call.m_size << "}";
    }
};

class IOMemoryUnit final : public IOUnitWithIdentifier<MakeUnitIdentifier("memu")>
{
public:
    // Error code left by a failure injected with FailOn.
    static constexpr int32_t k_injectedFailure = 8;

    static IOMemoryUnit* Create(std::vector<uint8_t> bytes = {}, IOUnitContainer* container = nullptr)
    {
        return IOUnitDetail::Construct<IOMemoryUnit>(container, std::move(bytes));
    }

    IOMemoryUnit(bool ownsMemory, std::vector<uint8_t> bytes)
        : IOUnitWithIdentifier(ownsMemory, nullptr), m_bytes(std::move(bytes))
    {
    }

    // Reads like a file: with a count pointer a short read at the end succeeds and a read at or
    // past the end fails; without one only the exact size succeeds.
    bool Read(void* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        if (!Enter(k_ioRead, offset, size))
        {
            return false;
        }
        int64_t length = int64_t(m_bytes.size());
        int64_t count = offset < 0 || offset >= length ? 0 : std::min<int64_t>(size, length - offset);
        if (count > 0)
        {
            std::memcpy(buffer, m_bytes.data() + offset, size_t(count));
        }
        if (bytesRead)
        {
            *bytesRead = uint32_t(count);
            return count != 0 || Fail();
        }
        return count == int64_t(size) || Fail();
    }
    // Writing past the end fills the gap with zeros, as a file does.
    bool Write(const void* buffer, int64_t offset, uint32_t size) override
    {
        if (!Enter(k_ioWrite, offset, size) || offset < 0)
        {
            return false;
        }
        if (m_logging)
        {
            m_writeBuffers.push_back(buffer);
        }
        if (size == 0)
        {
            return true;
        }
        if (size_t(offset) + size > m_bytes.size())
        {
            m_bytes.resize(size_t(offset) + size);
        }
        std::memcpy(m_bytes.data() + offset, buffer, size);
        return true;
    }
    bool Flush() override { return Enter(k_ioFlush, 0, 0); }
    bool GetSize(int64_t* size) override
    {
        if (!Enter(k_ioGetSize, 0, 0))
        {
            return false;
        }
        *size = int64_t(m_bytes.size());
        return true;
    }
    bool SetSize(int64_t size) override
    {
        if (!Enter(k_ioSetSize, size, 0) || size < 0)
        {
            return false;
        }
        m_bytes.resize(size_t(size));
        return true;
    }
    File::FileHandle* GetFile() override
    {
        Enter(k_ioGetFile, 0, 0);
        return nullptr;
    }
    bool Close() override
    {
        ++m_closes;
        return Enter(k_ioClose, 0, 0);
    }

    // Fails the next call of the operation after skipping `skip` of them; -1 clears it.
    void FailOn(uint32_t operation, int32_t skip = 0)
    {
        m_failOperation = operation;
        m_failSkip = skip;
    }
    void ClearFailure() { m_failSkip = -1; }

    std::vector<uint8_t>& Bytes() { return m_bytes; }
    std::vector<IOCall>& Calls() { return m_calls; }
    // The logged transfers (reads and writes) only.
    std::vector<IOCall> Transfers() const
    {
        std::vector<IOCall> transfers;
        for (const IOCall& call : m_calls)
        {
            if (call.m_operation == k_ioRead || call.m_operation == k_ioWrite)
            {
                transfers.push_back(call);
            }
        }
        return transfers;
    }
    int Closes() const { return m_closes; }
    const std::vector<const void*>& WriteBuffers() const { return m_writeBuffers; }
    // Long runs (benchmarks, fuzzing) switch the call log off.
    void SetLogging(bool logging) { m_logging = logging; }

private:
    bool Enter(uint32_t operation, int64_t offset, int64_t size)
    {
        if (m_logging)
        {
            m_calls.push_back({operation, offset, size});
        }
        if (m_failSkip >= 0 && operation == m_failOperation && m_failSkip-- == 0)
        {
            return Fail();
        }
        return true;
    }
    static bool Fail()
    {
        SetLastErrorCode(k_injectedFailure);
        return false;
    }

    std::vector<uint8_t> m_bytes;
    std::vector<IOCall> m_calls;
    std::vector<const void*> m_writeBuffers;
    uint32_t m_failOperation = 0;
    int32_t m_failSkip = -1;
    int m_closes = 0;
    bool m_logging = true;
};

} // namespace Velmoran::Testing
