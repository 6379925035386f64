// A short sound made by sox and oggenc, and oggdec's decoding of it, once per test program: the
// outside truth for what the installer unpacks from an archived sound.
#pragma once

#include "tests/support/TestFiles.h"

#include <string>

namespace Velmoran::Testing
{

struct ClickSound
{
    ClickSound()
    {
        using Velmoran::Testing::RunProgram;
        const std::string wav = m_dir / "click.pcm.wav";
        m_made = RunProgram({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", wav, "synth", "0.3", "sine", "880"},
                            {.seconds = 60})
                         .status == 0 &&
                 RunProgram({"oggenc", "-Q", wav, "-o", m_dir / "click.ogg"}, {.seconds = 60}).status == 0 &&
                 RunProgram({"oggdec", "-Q", m_dir / "click.ogg", "-o", m_dir / "click.ref.wav"}, {.seconds = 60})
                         .status == 0;
        if (m_made)
            m_ogg = Velmoran::Testing::ReadTextFile(m_dir / "click.ogg");
    }
    static const ClickSound& Get()
    {
        static const ClickSound s_sound;
        return s_sound;
    }
    Velmoran::Testing::TempDir m_dir;
    bool m_made = false;
    std::string m_ogg;
    std::string Reference() const { return m_dir / "click.ref.wav"; }
};

} // namespace Velmoran::Testing
