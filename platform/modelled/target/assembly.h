// The modelled targets run the portable loops: no assembly routines.
#pragma once
