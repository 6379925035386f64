/*
 * Carries progress sheet calls over to the main thread. Each call with arguments copies them into
 * a heap record and hands it to RunOnMainThread with a step function, which passes the values to
 * the user interface backend and deletes the record.
 */
#include "installer/engine/ProgressBridge.h"

#include "installer/engine/MainThreadBridge.h"
#include "platform/ui/UserInterface.h"

namespace
{

struct BarRecord
{
    std::string m_text;
    float m_fraction;
    float m_secondary;
};

int32_t UpdateBarStep(void* argument)
{
    auto* record = static_cast<BarRecord*>(argument);
    // A fraction of 0 or less leaves the bar as it stands; the record is still deleted.
    if (record->m_fraction > 0.0f)
    {
        Velmoran::UI::GetBackend().ProgressSheetUpdateBar(record->m_fraction);
    }
    delete record;
    return 0;
}

struct MessageRecord
{
    int32_t m_flag;
    std::string m_message;
    std::string m_detail;
};

int32_t SetMessageStep(void* argument)
{
    auto* record = static_cast<MessageRecord*>(argument);
    Velmoran::UI::GetBackend().ProgressSheetSetMessage(record->m_message);
    // The step owns its record, so each record must be run exactly once.
    delete record;
    return 0;
}

int32_t DisableStopStep(void*)
{
    Velmoran::UI::GetBackend().ProgressSheetDisableStop();
    return 0;
}

int32_t ShowStep(void* argument)
{
    auto* path = static_cast<std::string*>(argument);
    // Paired with EndSheet in HideStep, which runs after the sheet is hidden, so every show needs
    // its hide.
    Velmoran::UI::BeginSheet();
    Velmoran::UI::GetBackend().ProgressSheetShow(*path);
    delete path;
    return 0;
}

int32_t HideStep(void*)
{
    Velmoran::UI::GetBackend().ProgressSheetHide();
    Velmoran::UI::EndSheet();
    return 0;
}

} // namespace

void ProgressSheetShow(const std::string& releaseNotesPath)
{
    RunOnMainThread(ShowStep, new std::string(releaseNotesPath), true);
}

void ProgressSheetHide()
{
    RunOnMainThread(HideStep, nullptr, true);
}

void ProgressSheetWaitForOK()
{
    // Called directly on the caller's thread, without a step or a record.
    Velmoran::UI::ProgressSheetWaitForOK();
}

void ProgressSheetUpdateBar(double fraction, const std::string& text, double secondary)
{
    RunOnMainThread(UpdateBarStep, new BarRecord{text, float(fraction), float(secondary)}, false);
}

void ProgressSheetSetMessage(const std::string& message, const std::string& detail, int32_t flag)
{
    RunOnMainThread(SetMessageStep, new MessageRecord{flag, message, detail}, false);
}

void ProgressSheetDisableStop()
{
    RunOnMainThread(DisableStopStep, nullptr, false);
}
