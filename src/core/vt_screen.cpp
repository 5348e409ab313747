#include "core/vt_screen.h"
