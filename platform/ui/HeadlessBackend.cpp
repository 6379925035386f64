#include "platform/ui/HeadlessBackend.h"

#include <cstdio>

namespace Velmoran::UI
{

void HeadlessBackend::QueueAnswer(int32_t answer)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers.push_back(answer);
}

std::vector<RecordedCall> HeadlessBackend::Calls() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
}

void HeadlessBackend::Reset()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.clear();
    m_answers.clear();
}

int32_t HeadlessBackend::NextAnswer()
{
    if (m_answers.empty())
        return 1;
    int32_t answer = m_answers.front();
    m_answers.pop_front();
    return answer;
}

void HeadlessBackend::ShowErrorSheet(const ErrorSheetRequest& request, AnswerFunction answer)
{
    RecordedCall call{.function = "ShowErrorSheet",
                      .arguments = {request.title, request.button1, request.button2.value_or("")}};
    for (const SheetMessage& message : request.messages)
    {
        call.arguments.push_back(std::to_string(message.severity));
        call.arguments.push_back(message.text);
    }
    int32_t chosen;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(std::move(call));
        chosen = NextAnswer();
    }
    // Outside the lock: the answer may start the next request.
    answer(chosen);
}

void HeadlessBackend::Record(RecordedCall call)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.push_back(std::move(call));
}

void HeadlessBackend::ProgressSheetUpdateBar(float fraction)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", double(fraction));
    Record({.function = "ProgressSheetUpdateBar", .arguments = {text}});
}

void HeadlessBackend::ProgressSheetDisableStop()
{
    Record({.function = "ProgressSheetDisableStop", .arguments = {}});
}

void HeadlessBackend::ProgressSheetSetMessage(const std::string& message)
{
    Record({.function = "ProgressSheetSetMessage", .arguments = {message}});
}

} // namespace Velmoran::UI
