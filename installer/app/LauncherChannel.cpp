/*
 * Wraps a client channel to a launcher on the same machine and turns each report into one message
 * with a type, two numbers and sometimes text. The hello and the completion report wait for a
 * reply and succeed only if it accepts them; progress and text are sent without one. Requests from
 * the launcher arrive in HandleMessage, which reads the context that Connect stores. Connect must
 * come first, since a report without a channel just returns false.
 */
#include "installer/app/LauncherChannelInternal.h"

#include "core/Socket.h"

#include <cstring>
#include <unistd.h>

namespace
{

CommChannel::CommBuf MakeMessage(uint16_t type, int32_t param1, int32_t param2)
{
    CommChannel::CommBuf header;
    CommChannel::InitCommBuf(&header);
    header.m_type = type;
    header.m_param1 = param1;
    header.m_param2 = param2;
    return header;
}

} // namespace

LauncherChannel::LauncherChannel(uint16_t port, const LauncherActions& actions,
                                 const CommChannel::ChannelTimings& timings)
    : m_port(port), m_actions(actions), m_timings(timings)
{
    Velmoran::Net::Startup();
}

LauncherChannel::~LauncherChannel()
{
    // The channel goes first, while networking is still up and before the context and actions its
    // receive thread reads are destroyed; the members' own order would destroy it after them.
    m_channel.reset();
    Velmoran::Net::Cleanup();
}

bool LauncherChannel::Connect(int32_t clientId, void* context)
{
    m_channel = std::make_unique<CommChannel::CClientChannel>(m_timings);
    m_channel->SetMessageHandler(HandleMessage, this);
    if (m_channel->Connect(m_port, "127.0.0.1") != 0)
    {
        return false;
    }
    // Set before the hello, so a quit request that arrives while the reply is awaited already
    // finds its context; until then HandleMessage answers -1.
    m_context = context;

    CommChannel::CommBuf hello = MakeMessage(k_launcherHello, clientId, static_cast<int32_t>(getpid()));
    return SendAwaitingAcceptance(&hello);
}

bool LauncherChannel::SendAwaitingAcceptance(CommChannel::CommBuf* header)
{
    CommChannel::CommBuf reply;
    const bool sent = m_channel->Send(header, nullptr, &reply) == 0;
    const bool accepted = sent && reply.m_type == k_launcherReply && reply.m_param1 == 0;
    CommChannel::FreeCommBufData(&reply);
    return accepted;
}

bool LauncherChannel::SendProgress(int32_t done, int32_t total)
{
    if (!m_channel)
    {
        return false;
    }
    CommChannel::CommBuf progress = MakeMessage(k_launcherProgress, done, total);
    if (m_channel->Send(&progress, nullptr, nullptr) == 0)
    {
        return true;
    }
    // Read once, so the test and the call use the same value. A send that fails while the
    // connection still stands only returns false.
    void* context = m_context;
    if (!m_channel->IsConnected(-1) && context && m_actions.m_quit)
    {
        m_actions.m_quit(context);
    }
    return false;
}

bool LauncherChannel::SendMessage(const char* text, int32_t code, int32_t flag)
{
    if (!m_channel || !text)
    {
        return false;
    }
    CommChannel::CommBuf message = MakeMessage(k_launcherText, code, flag);
    // The terminating zero is counted: "OK" goes as 3 bytes.
    message.m_dataSize = static_cast<uint32_t>(std::strlen(text) + 1);
    // Only read by the send.
    message.m_data = reinterpret_cast<uint8_t*>(const_cast<char*>(text));
    return m_channel->Send(&message, nullptr, nullptr) == 0;
}

bool LauncherChannel::ReportComplete()
{
    if (!m_channel)
    {
        return false;
    }
    CommChannel::CommBuf complete = MakeMessage(k_launcherComplete, 1, 0);
    return SendAwaitingAcceptance(&complete);
}

int LauncherChannel::HandleMessage(CommChannel::CommBuf* header, void* context)
{
    const auto* self = static_cast<LauncherChannel*>(context);
    void* installer = self ? self->m_context.load() : nullptr;
    if (!installer)
    {
        return -1;
    }
    switch (header->m_type)
    {
    case k_launcherComplete:
        if (self->m_actions.m_quit)
        {
            self->m_actions.m_quit(installer);
        }
        return 0;
    case k_launcherShowToggle:
        if (self->m_actions.m_showToggle)
        {
            self->m_actions.m_showToggle(installer);
        }
        return 0;
    default:
        return -1;
    }
}
