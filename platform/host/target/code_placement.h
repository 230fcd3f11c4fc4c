// Marks the per-pixel loops; the desktop has no faster memory to put them in.
#pragma once

#define TARGET_HOT_CODE
