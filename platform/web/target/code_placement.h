// Marks the per-pixel loops; the browser has no faster memory to put them in.
#pragma once

#define TARGET_HOT_CODE
