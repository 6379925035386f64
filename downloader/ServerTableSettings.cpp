/*
 * Supplies the settings from which a server table is filled: the compiled ones, or a test's own.
 * The defaults are built afresh on each call from two local tables, one for the regions to look up
 * and one for the built-in groups. CurrentServerTableSettings chooses between them under the test
 * record's mutex and returns a copy, so a caller keeps no reference into shared state.
 */
#include "downloader/ServerTableSettingsInternal.h"

#include <mutex>

namespace Velmoran::Downloader
{
namespace
{

// 198.18.(16 * region + group).0: a network of its own for every group.
ServerGroup Group(uint8_t regionIndex, const char* region, const char* group, uint8_t groupNumber, bool further,
                  uint32_t count = 8)
{
    return {.region = region,
            .group = group,
            .network = {198, 18, static_cast<uint8_t>(16 * regionIndex + groupNumber)},
            .firstHost = 125,
            .count = count,
            .further = further};
}

} // namespace

ServerTableSettings DefaultServerTableSettings()
{
    ServerTableSettings settings;
    settings.regions = {
        {"NA", "123", VELMORAN_VERSION_SERVER_NA}, {"EU", "13", VELMORAN_VERSION_SERVER_EU},
        {"KR", "12", VELMORAN_VERSION_SERVER_KR},  {"CN", "123", VELMORAN_VERSION_SERVER_CN},
        {"TW", "2", VELMORAN_VERSION_SERVER_TW},
    };
    const struct
    {
        const char* region;
        const char* fallback;
        const char* further;
    } regions[] = {
        {"NA", "123", "4567"}, {"EU", "13", "24567"}, {"KR", "12", ""},
        {"CN", "123", "456789A"}, {"TW", "2", ""}, {"DR", "", "12"},
    };
    uint8_t index = 0;
    for (const auto& region : regions)
    {
        const bool dr = std::string(region.region) == "DR";
        // Fallback groups are added before the further ones, so within a region the list starts
        // with those used when its name cannot be resolved.
        for (const bool further : {false, true})
        {
            for (const char* c = further ? region.further : region.fallback; *c; ++c)
            {
                // Each character is one group number: '7' gives 7 and 'A' gives 10. Group A of CN,
                // at index 3, therefore gets 16 * 3 + 10 = 58, the network 198.18.58.0.
                const uint8_t number = static_cast<uint8_t>(*c <= '9' ? *c - '0' : *c - 'A' + 10);
                settings.groups.push_back(
                    Group(index, region.region, std::string(1, *c).c_str(), number, further, dr ? 72 : 8));
            }
        }
        ++index;
    }
    return settings;
}

void SetServerTableSettingsForTesting(std::optional<ServerTableSettings> settings)
{
    ServerTableTestSettings& test = ProcessServerTableTestSettings();
    std::lock_guard lock(test.mutex);
    test.settings = std::move(settings);
}

ServerTableSettings CurrentServerTableSettings()
{
    ServerTableTestSettings& test = ProcessServerTableTestSettings();
    std::lock_guard lock(test.mutex);
    return test.settings ? *test.settings : DefaultServerTableSettings();
}

} // namespace Velmoran::Downloader
