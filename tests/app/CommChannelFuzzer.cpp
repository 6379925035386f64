// Outside bytes as the channel's receive thread meets them, through a socketpair: whatever the
// frames say, the thread ends when the bytes do, drops the connection instead of ending the
// process, and hands every message either to the handler or, when it names the live reply slot,
// to that slot's callback, with a data block exactly as long as announced.
#include "installer/app/CommChannelMessagesInternal.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

std::atomic<int32_t> s_replies{0};

int Check(CommChannel::CommBuf* header, void*)
{
    if ((header->m_dataSize == 0) != (header->m_data == nullptr) ||
        header->m_dataSize >= CommChannel::k_dataSizeLimit)
        __builtin_trap();
    return 0;
}

int Reply(CommChannel::CommBuf* header, void* context)
{
    if (header->m_msgId != 1 || s_replies.fetch_add(1) != 0)
        __builtin_trap();
    return Check(header, context);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;
    s_replies = 0;
    {
        CommChannel::CClientChannel channel({.m_replyTimeoutMilliseconds = 60'000,
                                             .m_replyPollMilliseconds = 1,
                                             .m_receiveTimeoutMicroseconds = 1'000'000,
                                             .m_receiveRetries = 0,
                                             .m_emptyReceivePauseMilliseconds = 0,
                                             .m_idlePollMilliseconds = 1});
        channel.SetMessageHandler(Check, nullptr);
        if (channel.Adopt(pair[0]) != 0)
        {
            close(pair[1]);
            return 0;
        }
        // Slot 1 is live, so an input naming it exercises the reply road.
        CommChannel::CommBuf request;
        request.m_type = 0x9000;
        channel.Send(&request, Reply, nullptr);
        size_t written = 0;
        while (written < size)
        {
            const ssize_t result = send(pair[1], data + written, size - written, MSG_NOSIGNAL);
            if (result <= 0)
                break;
            written += static_cast<size_t>(result);
        }
        shutdown(pair[1], SHUT_WR);
        for (int i = 0; i < 100000 && channel.IsConnected(-1); ++i)
            usleep(100);
        if (channel.IsConnected(-1))
            __builtin_trap();
    }
    close(pair[1]);
    return 0;
}
