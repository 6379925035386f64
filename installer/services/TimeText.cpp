#include "installer/services/TimeText.h"

#include <locale.h>

namespace
{

// The names ctime writes are the C locale's, whatever locale the program runs in.
locale_t CLocale()
{
    static const locale_t s_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return s_locale;
}

} // namespace

std::string CTimeText(time_t when)
{
    struct tm local;
    if (localtime_r(&when, &local) == nullptr || CLocale() == static_cast<locale_t>(nullptr))
        return "";
    char text[64];
    size_t length = strftime_l(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local, CLocale());
    return std::string(text, length);
}

std::string CurrentCTimeText()
{
    return CTimeText(time(nullptr));
}
