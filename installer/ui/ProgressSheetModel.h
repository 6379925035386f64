#pragma once
// The progress sheet's rules that hold whatever draws it, kept once for every backend: the drawn
// bar never moves back (an event at or below what the bar shows leaves it, and is dropped unless
// it brings a status text for the second line), and a new showing starts the bar again from 0. It
// wraps the backend that draws and hands everything else on unchanged. A launching process that
// drives the run sits above it (LauncherBackend), so what the launcher is told and what is drawn
// follow the same bar. Every text it hands on is valid UTF-8 (ToNSString): paths and names in
// messages may carry any bytes, and the toolkit refuses such a text whole.
//
// Threading: a backend, so main thread only.

#include "platform/ui/UserInterface.h"

namespace Updater
{

class ProgressSheetModel final : public Velmoran::UI::ForwardingBackend
{
public:
    explicit ProgressSheetModel(Velmoran::UI::Backend& screen) : ForwardingBackend(screen) {}

    void ProgressSheetShow(const std::string& releaseNotesPath) override;
    void ProgressSheetShowHidden(const std::string& releaseNotesPath) override;
    void ProgressSheetUpdateBar(const Velmoran::UI::ProgressEvent& event) override;
    void ProgressSheetSetMessage(const Velmoran::UI::MessageEvent& event) override;
    void ShowErrorSheet(const Velmoran::UI::ErrorSheetRequest& request,
                        Velmoran::UI::AnswerFunction answer) override;

    // What the bar shows, 0 to 1.
    float ShownFraction() const { return m_shown; }

private:
    float m_shown = 0.0f;
};

} // namespace Updater
