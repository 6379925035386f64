// The archive helpers of the installer tests live with the shared test helpers.
#pragma once

#include "tests/support/DrqArchives.h"
